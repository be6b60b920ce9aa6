// ServerContext: what every part of a running holvod shares.
#pragma once

#include <atomic>
#include <functional>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string>
#include <vector>

#include "server/address_counter.h"
#include "server/certificate.h"
#include "server/cluster_node.h"
#include "server/metrics.h"
#include "server/node_links.h"
#include "server/tcp_mirror.h"
#include "server/registry.h"
#include "server/settings.h"

namespace holvo::server {

struct ServerContext {
  // tokenDigests: of the accepted auth tokens; empty: every client is
  // accepted.
  ServerContext(boost::asio::any_io_executor executor, const Settings& settings, PublicPorts ports,
                std::vector<std::string> tokenDigests = {})
      : executor(std::move(executor)),
        settings(settings),
        tokenDigests(std::move(tokenDigests)),
        registry(settings, std::move(ports), !this->tokenDigests.empty()),
        unauthenticated(settings.maxUnauthenticatedPerAddress),
        controlSessions(settings.maxClientsPerAddress) {}

  boost::asio::any_io_executor executor;
  const Settings settings;
  const std::vector<std::string> tokenDigests;
  Registry registry;
  // Tunnel-port connections before their first message, and control
  // sessions, per source address.
  AddressCounter unauthenticated;
  AddressCounter controlSessions;
  // The server certificate, for the tunnel port and the https front.
  std::shared_ptr<ServerCertificate> tls;
  // Where tcp tunnels listen: the host of the tunnel address.
  boost::asio::ip::address tcpHost;
  ServerMetrics metrics;
  // In a cluster: its directory, and the links to the other nodes.
  std::shared_ptr<ClusterNode> cluster;
  std::shared_ptr<NodeLinks> nodeLinks;
  std::shared_ptr<TcpMirror> tcpMirror;
  // Where no directory says who owns what (tests of the links alone).
  std::function<std::string(std::string_view url)> ownerOf;

  // The address of the node that owns url when another node does; empty
  // when none does, or when this node runs alone.
  std::string OwnerOf(std::string_view url) const {
    if (cluster) return cluster->OwnerAddress(url);
    return ownerOf ? ownerOf(url) : std::string();
  }
  std::atomic<bool> stopped{false};
};

}  // namespace holvo::server
