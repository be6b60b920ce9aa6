/*
 * Brings host names to one lower-case form and builds public URLs from them. The Normalize
 * functions refuse bad names, while HostOfHeader refuses nothing. The http front gives its result
 * to HostUrl and looks the tunnel up by that URL, so a change of spelling in either changes which
 * tunnel is found.
 */
#include "server/hosts.h"

#include <cctype>
#include <charconv>

#include "conn/address.h"
#include "util/format.h"
#include "util/text.h"

namespace holvo::server {

namespace {

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> NormalizeSubdomain(std::string_view label) {
  if (!validLabel(label)) return std::nullopt;
  return util::AsciiLower(label);
}

std::optional<std::string> NormalizeHostname(std::string_view name) {
  // Only one dot goes: "a.." leaves "a.", whose empty last label is refused below.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::string_view rest = name;
  while (true) {
    std::size_t dot = rest.find('.');
    // Without a dot, substr takes all of rest, so the last label is checked before the loop ends.
    if (!validLabel(rest.substr(0, dot))) return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return util::AsciiLower(name);
}

std::string HostOfHeader(std::string_view header) {
  std::string host = conn::SplitHostOptionalPort(header).host;
  if (!host.empty() && host.back() == '.') host.pop_back();
  // An IPv6 address keeps its brackets, as the header has them.
  return host.find(':') == std::string::npos ? util::AsciiLower(host) : "[" + util::AsciiLower(host) + "]";
}

// Appended rather than formatted: it runs twice for every visitor.
std::string HostUrl(const PublicPorts& ports, std::string_view protocol, std::string_view host) {
  bool https = protocol == "https";
  std::uint16_t port = https ? ports.https : ports.http;
  std::uint16_t standard = https ? 443 : 80;
  // A port has at most five digits, so to_chars cannot run out of room.
  char digits[8];
  std::size_t portLength = 0;
  if (port != standard) portLength = std::to_chars(digits, digits + sizeof digits, port).ptr - digits;
  std::string url;
  url.reserve(protocol.size() + 3 + host.size() + 1 + portLength);
  url.append(protocol).append("://").append(host);
  if (portLength > 0) url.append(1, ':').append(digits, portLength);
  return url;
}

std::string TcpUrl(const PublicPorts& ports, std::uint16_t port) {
  return util::Sprintf("tcp://%s:%d", ports.domain, port);
}

}  // namespace holvo::server
