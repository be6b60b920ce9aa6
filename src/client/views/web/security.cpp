/*
 * Decides from a request's Host, Origin and Referer headers whether it is addressed to the
 * inspector and whether it comes from one of the inspector's pages. The Host checks compare names
 * and ports after splitting and lower-casing them. The origin checks parse strictly into scheme,
 * host and port: ServedOrigins builds the list of accepted origins, and CheckStateChange has
 * IsSameOrigin look a request up in such a list. Nothing here keeps state, so each answer depends
 * on the arguments alone.
 */
#include "client/views/web/security.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

#include "conn/address.h"
#include "util/text.h"

namespace holvo::client::views::web {
namespace {

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// Letters, digits, "-" and "." in labels that are never empty.
bool isHostName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

// "host[:port]" exactly, as an Origin or a Host header holds it.
struct Authority {
  std::string host;
  std::optional<std::uint16_t> port;
};

std::optional<Authority> parseAuthority(std::string_view text) {
  conn::HostPort split = conn::SplitHostOptionalPort(text);
  bool bracketed = text.starts_with('[');
  // A separator with no port after it ("host:") is no authority.
  std::size_t hostLength = split.host.size() + (bracketed ? 2 : 0);
  if (split.port.empty() && text.size() != hostLength) return std::nullopt;
  Authority out;
  if (bracketed) {
    boost::system::error_code ec;
    auto v6 = boost::asio::ip::make_address_v6(split.host, ec);
    // An address with a zone is refused. The others are written back in one form, so
    // "[0:0:0:0:0:0:0:1]" and "[::1]" compare equal.
    if (ec || v6.scope_id() != 0) return std::nullopt;
    out.host = v6.to_string();
  } else {
    if (!isHostName(split.host)) return std::nullopt;
    out.host = util::AsciiLower(split.host);
  }
  if (split.port.empty()) return out;
  out.port = conn::ParsePort(split.port);
  // An unreadable port refuses the whole authority; left empty, it would be taken for the scheme's
  // default port.
  if (!out.port) return std::nullopt;
  return out;
}

std::uint16_t defaultPort(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

bool served(const std::vector<Origin>& origins, const std::optional<Origin>& o) {
  // A header that did not parse arrives as nullopt and matches no origin.
  return o && std::find(origins.begin(), origins.end(), *o) != origins.end();
}

// A Host header's or an address's host, lower-case, and its port.
conn::HostPort splitHost(std::string_view hostport) {
  conn::HostPort split = conn::SplitHostOptionalPort(hostport);
  split.host = util::AsciiLower(split.host);
  return split;
}

}  // namespace

bool IsLoopbackAddr(std::string_view inspectAddr) {
  std::string host = splitHost(inspectAddr).host;
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

bool IsLocalInspectorHost(std::string_view hostHeader, std::string_view inspectAddr,
                          const std::vector<std::string>& machineNames) {
  conn::HostPort h = splitHost(hostHeader);
  conn::HostPort self = splitHost(inspectAddr);
  if (h.host.empty()) return false;
  // Rebinding needs a name; a request to an address names no other site.
  if (isIpLiteral(h.host)) return true;
  // Browsers leave out port 80 for http, so a bare "localhost" is compared as port 80. Ports are
  // compared as text.
  std::string port = h.port.empty() ? "80" : h.port;
  if (port != self.port) return false;
  if (h.host == self.host || h.host == "localhost") return true;
  return std::any_of(machineNames.begin(), machineNames.end(),
                     [&](const std::string& name) { return util::AsciiLower(name) == h.host; });
}

bool IsTunnelHost(std::string_view hostHeader, const std::vector<std::string>& publicUrls) {
  conn::HostPort h = splitHost(hostHeader);
  if (h.host.empty()) return false;
  for (const auto& url : publicUrls) {
    auto u = boost::urls::parse_uri(url);
    if (u && util::AsciiLower(u->encoded_host()) == h.host) return true;
  }
  return false;
}

std::optional<Origin> ParseOrigin(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = util::AsciiLower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  auto authority = parseAuthority(text.substr(sep + 3));
  if (!authority) return std::nullopt;
  return Origin{scheme, std::move(authority->host), authority->port.value_or(defaultPort(scheme))};
}

std::optional<Origin> RefererOrigin(std::string_view referer) {
  auto sep = referer.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  // The search starts behind "://" so that its slashes do not end the origin. With no path, query
  // or fragment, end is npos and the whole text is read.
  auto end = referer.find_first_of("/?#", sep + 3);
  return ParseOrigin(referer.substr(0, end));
}

std::vector<Origin> ServedOrigins(std::string_view hostHeader, const std::vector<std::string>& publicUrls) {
  auto host = parseAuthority(hostHeader);
  // With an unreadable Host the list is empty, and IsSameOrigin then refuses every request that
  // carries an Origin or a Referer.
  if (!host) return {};
  std::vector<Origin> out{{"http", host->host, host->port.value_or(80)}};
  for (const auto& url : publicUrls) {
    auto o = RefererOrigin(url);
    if (o && o->host == host->host && o->port == host->port.value_or(defaultPort(o->scheme)) &&
        std::find(out.begin(), out.end(), *o) == out.end()) {
      out.push_back(std::move(*o));
    }
  }
  return out;
}

bool IsSameOrigin(std::string_view origin, std::string_view referer, const std::vector<Origin>& origins) {
  // When an Origin is present it decides alone: "null" parses to nothing and is refused, without a
  // look at the Referer.
  if (!origin.empty()) return served(origins, ParseOrigin(origin));
  if (!referer.empty()) return served(origins, RefererOrigin(referer));
  return true;  // not sent by a browser page, or one told to send neither
}

std::string CheckStateChange(const Request& req, const std::vector<Origin>& origins) {
  // Only the header's presence counts; an empty value will do.
  if (req.find(kStateChangeHeader) == req.end()) {
    return "403 Forbidden: missing " + std::string(kStateChangeHeader) + " header\n";
  }
  // A field that is absent reads as an empty string, which IsSameOrigin takes as not sent.
  if (!IsSameOrigin(req[http::field::origin], req[http::field::referer], origins)) {
    return "403 Forbidden: cross-site replay\n";
  }
  return "";
}

void ForbidFraming(Response& res) {
  // Both headers say the same, the first for browsers that do not know frame-ancestors. Setting
  // replaces an earlier value, so a second call adds no duplicates.
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
}

}  // namespace holvo::client::views::web
