#include "client/views/web/security.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

namespace holvo::web {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

HostPort SplitHostPort(std::string_view hp) {
  HostPort out;
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return {lower(hp), ""};
    out.host = lower(hp.substr(1, close - 1));
    if (close + 1 < hp.size() && hp[close + 1] == ':') out.port = std::string(hp.substr(close + 2));
    return out;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return {lower(hp), ""};
  return {lower(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

bool IsLocalInspectorHost(std::string_view hostHeader, std::string_view inspectAddr) {
  HostPort h = SplitHostPort(hostHeader);
  HostPort self = SplitHostPort(inspectAddr);
  if (h.host.empty()) return false;
  // Rebinding needs a name; a request to an address names no other site.
  if (isIpLiteral(h.host)) return true;
  std::string port = h.port.empty() ? "80" : h.port;
  if (port != self.port) return false;
  return h.host == self.host || h.host == "localhost";
}

bool IsTunnelHost(std::string_view hostHeader, const std::vector<std::string>& publicUrls) {
  HostPort h = SplitHostPort(hostHeader);
  if (h.host.empty()) return false;
  for (const auto& url : publicUrls) {
    auto u = boost::urls::parse_uri(url);
    if (u && lower(u->encoded_host()) == h.host) return true;
  }
  return false;
}

bool IsSameOrigin(std::string_view origin, std::string_view referer, std::string_view hostHeader) {
  std::string_view source = !origin.empty() ? origin : referer;
  if (source.empty()) return true;  // not sent by a browser page
  auto u = boost::urls::parse_uri(source);
  if (!u || (u->scheme() != "http" && u->scheme() != "https")) return false;
  return lower(u->encoded_host_and_port()) == lower(hostHeader);
}

}  // namespace holvo::web
