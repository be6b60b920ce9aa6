// Pieces of the tests of holvod's clusters: the cluster's certificates
// and nodes that share their public ports on loopback addresses of their
// own, as the nodes of a cluster share them on their machines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/server_fixture.h"

namespace holvo::server::testing {

// The cluster's certificates, apart from the visitors' CA.
struct ClusterFiles {
  test::TestCa ca{"holvod cluster CA"};
  test::TempDir dir;
  ClusterConfig config;

  ClusterFiles() {
    auto node = ca.Issue({.ipAddresses = {"127.0.0.1", "127.0.0.2"}, .nodeAuth = true});
    config.certFile = dir.Write("node.crt", node.cert);
    config.keyFile = dir.Write("node.key", node.key);
    config.caFile = dir.Write("ca.crt", ca.CertPem());
  }
};

// A node on host with the cluster's certificates. portsOf: a node whose
// public ports to share; ownerOf: who owns the tunnels this one does not
// hold, where no etcd says. With etcd, JoinCluster is the caller's.
inline TestServer StartNode(asio::any_io_executor ex, const ClusterFiles& files, const std::string& host,
                            std::function<std::string(std::string_view)> ownerOf,
                            const Server* portsOf = nullptr, std::string etcd = {},
                            Settings settings = QuietSettings()) {
  static const test::KeyPair pair = TestAuthority().Issue(
      {.dnsNames = {"localhost", "demo.localhost"}, .ipAddresses = {"127.0.0.1", "127.0.0.2"}});
  auto at = [&](asio::ip::tcp::endpoint (Server::*endpoint)() const) {
    return util::Sprintf("%s:%d", host, portsOf ? (portsOf->*endpoint)().port() : 0);
  };
  ServerConfig config;
  config.tunnelAddr = at(&Server::TunnelEndpoint);
  config.httpAddr = at(&Server::HttpEndpoint);
  config.httpsAddr = at(&Server::HttpsEndpoint);
  config.tls.certPem = pair.cert;
  config.tls.keyPem = pair.key;
  config.settings = settings;
  config.cluster = files.config;
  config.cluster.nodeAddr = host + ":0";
  config.ownerOf = std::move(ownerOf);
  if (!etcd.empty()) {
    config.cluster.endpoints = {etcd};
    config.cluster.keepAliveInterval = std::chrono::milliseconds(200);
    config.cluster.tcpPortRetry = std::chrono::milliseconds(50);
  }
  auto started = Server::Start(ex, config);
  EXPECT_FALSE(started.err) << started.err.Message();
  auto tls = conn::NewClientTlsConfig({.rootCerts = {TestAuthority().CertPem()}}, host);
  return TestServer{started.value, tls.value};
}

}  // namespace holvo::server::testing
