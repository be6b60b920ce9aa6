// host:port addresses: splitting and joining them, and reading their
// ports. Every part of the program that takes an address apart does it
// here, so that all of them agree on the forms they accept and on the
// texts of their errors.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace holvo::conn {

// Splits "host:port" or "[host]:port" (IPv6 hosts are bracketed) into its
// parts, without the brackets. The host and the port may be empty, not
// missing. Errors are Go-style: "address <addr>: missing port in address",
// only the reason when addr is empty.
util::Error SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// The inverse of SplitHostPort: brackets a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// "ip:port" of an endpoint, bracketed as JoinHostPort brackets.
std::string EndpointString(const boost::asio::ip::tcp::endpoint& endpoint);

// A port of decimal digits only, from 0 to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view digits);

// The host and port of a Host header, where the port may be left out:
// "host:port", "[v6]:port", "host" or "[v6]". Anything that does not split
// is a host of its own, with no port.
struct HostPort {
  std::string host;  // without brackets
  std::string port;  // "" when absent
};
HostPort SplitHostOptionalPort(std::string_view hostport);

}  // namespace holvo::conn
