// Host names as tunnels ask for them and visitors name them, and the
// public URLs that holvod hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace holvo::server {

// A subdomain label: 1 to 63 letters, digits and hyphens, not starting or
// ending with a hyphen. Returned in lower case; nullopt when invalid.
std::optional<std::string> NormalizeSubdomain(std::string_view label);

// A DNS host name (labels as above, dot-separated, at most 253 bytes; one
// trailing dot dropped), in lower case; nullopt when invalid.
std::optional<std::string> NormalizeHostname(std::string_view name);

// The host that a Host header names: without its port, in lower case,
// without a trailing dot. "[::1]:8080" gives "[::1]".
std::string HostOfHeader(std::string_view header);

// Where holvod's visitors arrive, for the URLs of its tunnels.
struct PublicPorts {
  std::string domain;
  std::uint16_t http = 0;   // 0: no http front
  std::uint16_t https = 0;  // 0: no https front
};

// "http://demo.localhost:8080"; the port is left out when it is the
// scheme's default (80, 443).
std::string HostUrl(const PublicPorts& ports, std::string_view protocol, std::string_view host);
// "tcp://localhost:5000".
std::string TcpUrl(const PublicPorts& ports, std::uint16_t port);

}  // namespace holvo::server
