// The configuration file and the merge of command line, file and
// environment into one Configuration.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "client/cli.h"
#include "util/error.h"

namespace holvo::client {

struct TunnelConfiguration {
  std::string Subdomain;
  std::string Hostname;
  std::map<std::string, std::string> Protocols;  // protocol name -> local address
  std::string HttpAuth;
  std::uint16_t RemotePort = 0;
};

struct Configuration {
  std::string HttpProxy;
  std::string ServerAddr;
  std::string InspectAddr;
  bool TrustHostRootCerts = false;
  std::string AuthToken;
  std::map<std::string, TunnelConfiguration> Tunnels;
  bool TLS = false;
  std::string TLSClientCrt;
  std::string TLSClientKey;
  std::string LogTo;
  std::string Path;
};

// Reads, checks and resolves the configuration. `list` prints the tunnel
// names and ends the process.
util::Result<Configuration> LoadConfiguration(const Options& opts);

}  // namespace holvo::client
