/*
 * Does the parts of the JSON API that need only their arguments: it sorts a path into a route,
 * reads the limit from a query, writes the tunnel list, checks the bytes of an edited request and
 * fills in JSON responses. Bad input is reported through the return value (kNone, nullopt or a
 * message), and the caller chooses the status to answer with.
 */
#include "client/views/web/api.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "client/views/web/form.h"
#include "util/json.h"

namespace holvo::client::views::web {

namespace {

// Ids are what RandId makes: hexadecimal digits.
bool isId(std::string_view s) {
  // Upper-case digits are refused too, so "ab12" passes and "AB12" doesn't.
  return !s.empty() && s.size() <= 64 &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A tunnel has no name of its own here: it is named after its public
// host's first label and its scheme ("web-https"), which tells apart the
// tunnels of one command line.
struct UrlParts {
  std::string scheme, name;
};
UrlParts urlParts(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  // A URL that doesn't parse still gets a name, the URL itself, with an empty scheme.
  if (!parsed) return {"", url};
  std::string host = parsed->host();
  // For the host a.b.c this is "a"; a host without a dot is taken whole, as find then gives npos.
  std::string label = host.substr(0, host.find('.'));
  std::string scheme = parsed->scheme();
  return {scheme, label + "-" + scheme};
}

}  // namespace

ApiRoute ParseApiPath(std::string_view path) {
  if (!path.starts_with(kApiPrefix)) return {};
  path.remove_prefix(kApiPrefix.size());
  if (path == "tunnels") return {ApiRoute::kTunnels, ""};
  if (path == "requests") return {ApiRoute::kRequests, ""};
  if (!path.starts_with("requests/")) return {};
  path.remove_prefix(std::string_view("requests/").size());
  // For "ab12/replay" slash is 4, the id "ab12" and the rest "/replay". Without a slash, substr(0,
  // npos) takes the whole text as the id. Any other rest, a lone "/" included, gives kNone.
  auto slash = path.find('/');
  std::string_view id = path.substr(0, slash);
  if (!isId(id)) return {};
  if (slash == std::string_view::npos) return {ApiRoute::kRequest, std::string(id)};
  if (path.substr(slash) == "/replay") return {ApiRoute::kReplay, std::string(id)};
  return {};
}

std::optional<std::size_t> ParseLimit(std::string_view query) {
  auto values = ParseQuery(query).value;
  auto it = values.find("limit");
  // Only a missing limit gets the default. "limit=" has an empty value, which from_chars rejects
  // below, so it gives nullopt.
  if (it == values.end() || it->second.empty()) return kApiDefaultLimit;
  const std::string& text = it->second.front();
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text such as "20x"; ec covers signs, blanks and numbers too
  // large for size_t.
  if (ec != std::errc{} || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

std::string TunnelsJson(mvc::ConnStatus status, const std::vector<mvc::Tunnel>& tunnels) {
  util::JsonWriter w;
  w.BeginObject();
  w.Key("status").String(mvc::ConnStatusText(status));
  w.Key("tunnels").BeginArray();
  for (const auto& t : tunnels) {
    auto parts = urlParts(t.PublicUrl);
    w.BeginObject();
    w.Key("name").String(parts.name);
    w.Key("url").String(t.PublicUrl);
    w.Key("protocol").String(parts.scheme);
    w.Key("local_addr").String(t.LocalAddr);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string CheckEditedRequest(std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  // Lets put() go on into the body; by default it stops after the header.
  parser.eager(true);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!ec && !parser.is_done() && used < bytes.size()) {
    used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    // Not a fault in the bytes so far: the message is just incomplete, and the is_done() test
    // below reports that.
    if (ec == http::error::need_more) break;
  }
  if (ec && ec != http::error::need_more) return "the edited request is not HTTP: " + ec.message();
  if (!parser.is_done()) return "the edited request ends before its end (check Content-Length)";
  // With Content-Length 5, a body of "abc" fails the test above, while "abcdefg" completes the
  // message and leaves 2 bytes over, which ends here.
  if (used != bytes.size()) return "the edited request has bytes after its end (check Content-Length)";
  return "";
}

void JsonAnswer(Response& res, http::status status, std::string json) {
  res.result(status);
  res.set(http::field::content_type, "application/json");
  // Keeps a client from showing a stored copy of a list or record that has changed since.
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(json);
}

void JsonError(Response& res, http::status status, std::string_view message) {
  util::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  JsonAnswer(res, status, w.Take());
}

}  // namespace holvo::client::views::web
