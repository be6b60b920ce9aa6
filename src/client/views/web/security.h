// Which requests the inspector answers. A browser page of any other site
// can make requests to a loopback address, and through a DNS name that it
// points at 127.0.0.1 even read the answers; checking the Host header
// against the names the inspector really answers to closes that. Origins
// are compared whole (scheme, host and port) against the origins of the
// inspector's own pages, and a request that changes state must carry a
// header that no other site's page can send without a CORS preflight,
// which the inspector never grants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/views/web/exchange.h"

namespace holvo::client::views::web {

// Whether an inspect address ("host:port") listens on loopback only.
bool IsLoopbackAddr(std::string_view inspectAddr);

// Whether a Host header names the inspector without asking the tunnels:
// the inspect address itself, any IP literal, or localhost with the
// inspector's port; and, with the inspector's port, any of machineNames
// (the machine's own names, given when the inspector listens beyond
// loopback).
bool IsLocalInspectorHost(std::string_view hostHeader, std::string_view inspectAddr,
                          const std::vector<std::string>& machineNames = {});

// Whether a Host header names the public host of one of the tunnels.
bool IsTunnelHost(std::string_view hostHeader, const std::vector<std::string>& publicUrls);

// An origin as browsers send it in the Origin header: a scheme, a host and
// a port, the port filled in from the scheme when it is absent.
struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower-case; an IPv6 address without brackets, in its shortest form
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

// Reads "scheme://host[:port]" and nothing else: http or https, a host
// name of letters, digits, "-" and "." with no empty label (so no trailing
// dot) or an IPv6 address in brackets, and a decimal port. Userinfo, a
// path, a query or a fragment make it no origin at all, and so does
// "null".
std::optional<Origin> ParseOrigin(std::string_view text);

// The origin of a Referer URL: its part before the path, read as above.
std::optional<Origin> RefererOrigin(std::string_view referer);

// The origins that the inspector's own pages have when the browser reached
// them with this Host header: http with that host and port, and the
// public URLs of the tunnels on that host (the inspector may be published
// through one).
std::vector<Origin> ServedOrigins(std::string_view hostHeader, const std::vector<std::string>& publicUrls);

// Whether a request comes from one of the inspector's own pages: its
// Origin, or without one its Referer, is absent or one of served.
bool IsSameOrigin(std::string_view origin, std::string_view referer, const std::vector<Origin>& served);

// The header that every request that changes state (a replay) must carry,
// with any value. The inspector's page sends it; so must curl users.
inline constexpr std::string_view kStateChangeHeader = "X-Holvo-Inspector";

// What a state-changing request lacks: "" when it may go on, else the
// text of the 403 answer.
std::string CheckStateChange(const Request& req, const std::vector<Origin>& served);

// The headers that keep every answer of the inspector out of other sites'
// frames: a framed inspector would replay at a visitor's click.
void ForbidFraming(Response& res);

}  // namespace holvo::client::views::web
