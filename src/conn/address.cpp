/*
 * Splits, joins and reads host:port text. SplitHostPort is the strict parser;
 * SplitHostOptionalPort tries it first and falls back to a host without a port, and EndpointString
 * builds on JoinHostPort.
 */
#include "conn/address.h"

#include "util/format.h"

namespace holvo::conn {

// On an error host may already have been written, while port is set only on success.
util::Error SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto fail = [addr](const char* why) {
    return addr.empty() ? util::Error(why) : util::Errorf("address %s: %s", addr, why);
  };
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  // Where brackets may no longer appear: after the host's own, if any.
  std::size_t openFrom = 0, closeFrom = 0;
  if (addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size()) return fail(kMissingPort);
    // The last colon must follow the bracket directly: in "[::1]:80" they are at 5 and 4.
    // "[::1]:80:90" has its last colon at 8 and fails with too many colons.
    if (close + 1 != colon) return fail(addr[close + 1] == ':' ? kTooManyColons : kMissingPort);
    host = std::string(addr.substr(1, close - 1));
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = std::string(addr.substr(0, colon));
    // A bare IPv6 host ends here: "::1" splits at its last colon and leaves ":" as the host.
    if (host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  if (addr.find('[', openFrom) != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.find(']', closeFrom) != std::string_view::npos) return fail("unexpected ']' in address");
  port = std::string(addr.substr(colon + 1));
  return {};
}

// Appended rather than formatted: holvod joins one for every visitor.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  bool v6 = host.find(':') != std::string_view::npos;
  std::string joined;
  // Two brackets and the colon, or the colon alone: "::1" and "80" give "[::1]:80", 3 more than
  // their 5 characters.
  joined.reserve(host.size() + port.size() + (v6 ? 3 : 1));
  if (v6) joined += '[';
  joined += host;
  if (v6) joined += ']';
  joined += ':';
  joined += port;
  return joined;
}

std::string EndpointString(const boost::asio::ip::tcp::endpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

std::optional<std::uint16_t> ParsePort(std::string_view digits) {
  // Five digits reach 99999 at most, so value cannot overflow before the range check. Leading
  // zeros count as digits: "00080" is 80, "000080" is refused.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

HostPort SplitHostOptionalPort(std::string_view hostport) {
  HostPort out;
  // An Error converts to true when it holds one, so this returns the parts of a good split. The
  // returns below start from hostport again, as out may be half filled.
  if (!SplitHostPort(hostport, out.host, out.port)) return out;
  if (hostport.size() >= 2 && hostport.front() == '[' && hostport.back() == ']') {
    return {std::string(hostport.substr(1, hostport.size() - 2)), ""};
  }
  return {std::string(hostport), ""};
}

}  // namespace holvo::conn
