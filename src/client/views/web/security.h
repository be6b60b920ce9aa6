// Which requests the inspector answers. A browser page of any other site
// can make requests to a loopback address, and through a DNS name that it
// points at 127.0.0.1 even read the answers; checking the Host header
// against the names the inspector really answers to closes that, and
// checking Origin (or Referer) keeps other sites from triggering replays.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace holvo::web {

// host:port of a Host header or an address; the port is "" when absent.
struct HostPort {
  std::string host;  // without brackets, lower-case
  std::string port;
};
HostPort SplitHostPort(std::string_view hostport);

// Whether a Host header names the inspector without asking the tunnels:
// the inspect address itself, any IP literal, or localhost with the
// inspector's port.
bool IsLocalInspectorHost(std::string_view hostHeader, std::string_view inspectAddr);

// Whether a Host header names the public host of one of the tunnels.
bool IsTunnelHost(std::string_view hostHeader, const std::vector<std::string>& publicUrls);

// Whether a state-changing request comes from the inspector's own page:
// its Origin, or without one its Referer, is absent or names the Host.
bool IsSameOrigin(std::string_view origin, std::string_view referer, std::string_view hostHeader);

}  // namespace holvo::web
