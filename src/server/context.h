// ServerContext: what every part of a running holvod shares.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string>
#include <vector>

#include "server/certificate.h"
#include "server/registry.h"
#include "server/settings.h"

namespace holvo::server {

struct ServerContext {
  ServerContext(boost::asio::any_io_executor executor, const Settings& settings, PublicPorts ports)
      : executor(std::move(executor)), settings(settings), registry(settings, std::move(ports)) {}

  boost::asio::any_io_executor executor;
  const Settings settings;
  Registry registry;
  // Digests of the accepted auth tokens; empty: every client is accepted.
  std::vector<std::string> tokenDigests;
  // The server certificate, for the tunnel port and the https front.
  std::shared_ptr<ServerCertificate> tls;
  // Where tcp tunnels listen: the host of the tunnel address.
  boost::asio::ip::address tcpHost;
  std::atomic<bool> stopped{false};
};

}  // namespace holvo::server
