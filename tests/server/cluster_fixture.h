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

// A port free on both loopback addresses the nodes use, for a first node
// whose public ports a second one shares: a port the kernel gives out on
// one address may be taken on the other by a node of a test running
// beside this one.
inline std::uint16_t FreePortOnBothNodes() {
  asio::io_context io;
  for (int attempt = 0; attempt < 100; ++attempt) {
    asio::ip::tcp::acceptor first(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::uint16_t port = first.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::tcp::acceptor second(io);
    second.open(asio::ip::tcp::v4(), ec);
    if (!ec) second.bind({asio::ip::make_address("127.0.0.2"), port}, ec);
    if (!ec) return port;
  }
  return 0;  // the kernel's choice, as before
}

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
    return util::Sprintf("%s:%d", host, portsOf ? (portsOf->*endpoint)().port() : FreePortOnBothNodes());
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
