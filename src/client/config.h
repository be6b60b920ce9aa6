// The configuration file and the merge of command line, file and
// environment into one Configuration.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cli.h"
#include "util/error.h"

namespace holvo::client {

struct TunnelConfiguration {
  std::string Subdomain;
  std::string Hostname;
  std::map<std::string, std::string> Protocols;  // protocol name -> local address
  std::string HttpAuth;
  std::uint16_t RemotePort = 0;
  // Off only for the inspector's own tunnel (-inspectpublic): captured, each
  // load of the inspector's page would carry the capture of the loads
  // before it. Not a setting of the file.
  bool Captured = true;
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

// What loading came to: a configuration, an error for Main to print
// (status 1), or an exit status after `list` has written its names.
struct LoadedConfiguration {
  Configuration config;
  util::Error err;
  std::optional<int> exitStatus;
  // Said to the user (standard error and the log) before the program goes on.
  std::vector<std::string> warnings;
};

// The warning for an inspector exposed through a tunnel without a password.
inline constexpr std::string_view kInspectPublicWithoutAuth =
    "Warning: -inspectpublic without -httpauth lets anyone who finds the inspector's public URL read the "
    "captured traffic and replay requests";

// Reads, checks and resolves the configuration; `list` writes the tunnel
// names to `out`. No partial configuration is returned with an error.
LoadedConfiguration ResolveConfiguration(const Options& opts, std::ostream& out);

// ResolveConfiguration on standard output: `list` ends the process here.
util::Result<Configuration> LoadConfiguration(const Options& opts);

// The pieces of loading, exposed for tests.

// The user's home directory joined with ".holvo". Falls back to $HOME
// (with a warning in the log) when the user database has no answer.
std::string defaultPath();

// "http", "https", "tcp" or "http+https"; anything else is an error
// naming the tunnel.
util::Error validateProtocol(const std::string& protocol, const std::string& name);

}  // namespace holvo::client
