#include "proto/http_message.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "util/format.h"
#include "util/percent.h"
#include "util/text.h"

namespace holvo::proto {
namespace http = boost::beast::http;
namespace {

// True when the comma-separated list holds the token (lower case), in any
// case.
bool hasToken(std::string_view list, std::string_view token) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = std::min(list.find(',', pos), list.size());
    std::string_view item = list.substr(pos, end - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (util::EqualFold(item, token)) return true;
    pos = end + 1;
  }
  return false;
}

// The fields by canonical name. They are named in arrival order, then put
// in name order (ties by arrival, so a name's values keep theirs) and
// grouped, so that the flat map is filled once instead of shifted at each
// name that sorts before the last.
template <bool isRequest>
Header collectHeader(const http::header<isRequest>& head) {
  struct Field {
    std::string name;
    std::string_view value;
    std::size_t arrival;
  };
  std::vector<Field> fields;
  for (const auto& f : head) fields.push_back({CanonicalHeaderKey(f.name_string()), f.value(), fields.size()});
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) {
    return std::tie(a.name, a.arrival) < std::tie(b.name, b.arrival);
  });
  Header::sequence_type grouped;
  grouped.reserve(fields.size());
  for (auto& f : fields) {
    if (grouped.empty() || grouped.back().first != f.name) {
      grouped.emplace_back(std::move(f.name), HeaderValues{});
    }
    grouped.back().second.emplace_back(f.value);
  }
  Header out;
  out.adopt_sequence(boost::container::ordered_unique_range, std::move(grouped));
  return out;
}

// Removes a field, by its canonical name.
void eraseField(Header& h, std::string_view name) {
  if (auto it = h.find(name); it != h.end()) h.erase(it);
}

struct Transfer {
  std::vector<std::string> encoding;
  bool close = false;
  Header trailer;
};

// What takeTransfer does with a "Connection: close" field once it is
// folded into Close: a server reading a request keeps it (the headers
// table shows it, and a dump writes it in its sorted place); a client
// reading a response drops it, as it acts on Close alone.
enum class CloseField { kKeep, kDrop };

// Folds the framing fields into their own record fields and out of the
// header, so that writing the record out again gives one framing only.
Transfer takeTransfer(Header& h, int major, int minor, bool chunked, CloseField closeField) {
  Transfer t;
  eraseField(h, "Transfer-Encoding");
  if (chunked) {
    t.encoding = {"chunked"};
    eraseField(h, "Content-Length");
    if (auto it = h.find("Trailer"); it != h.end()) {
      for (const auto& v : it->second) {
        std::size_t pos = 0;
        while (pos <= v.size()) {
          std::size_t end = std::min(v.find(',', pos), v.size());
          std::string name(v.substr(pos, end - pos));
          std::erase_if(name, [](char c) { return c == ' ' || c == '\t'; });
          if (!name.empty()) t.trailer[CanonicalHeaderKey(name)];
          pos = end + 1;
        }
      }
      h.erase(it);
    }
  }
  std::string connection = HeaderGet(h, "Connection");
  bool close = hasToken(connection, "close");
  if (major < 1) {
    t.close = true;
  } else if (major == 1 && minor == 0) {
    t.close = close || !hasToken(connection, "keep-alive");
  } else {
    t.close = close;
  }
  if (close && closeField == CloseField::kDrop) eraseField(h, "Connection");
  return t;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) !=
                                        std::string_view::npos;
    if (keep && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

util::Result<Url> ParseRequestTarget(std::string_view method, std::string_view target) {
  Url url;
  if (target.empty()) return {{}, util::Error("empty url")};
  if (method == "CONNECT" && target.front() != '/') {
    url.Host = std::string(target);  // authority form: host and port only
    return {std::move(url), {}};
  }
  if (target == "*") {
    url.Path = "*";
    return {std::move(url), {}};
  }
  std::string_view rest = target;
  if (std::isalpha(static_cast<unsigned char>(rest.front()))) {
    std::size_t i = 0;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      url.Scheme = util::AsciiLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!url.Scheme.empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = std::min(rest.find('/'), rest.size());
    std::string_view authority = rest.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    url.Host = std::string(authority);
    rest.remove_prefix(slash);
  }
  if (!rest.empty() && rest.front() != '/') {
    if (url.Scheme.empty()) return {{}, util::Error("invalid URI for request")};
    url.Path = std::string(rest);  // opaque, as in "mailto:x"
    return {std::move(url), {}};
  }
  auto path = util::PercentDecode(rest, false);
  if (path.err) return {{}, path.err};
  url.Path = std::move(path.value);
  if (EscapePath(url.Path) != rest) url.RawPath = std::string(rest);
  return {std::move(url), {}};
}

util::Result<std::shared_ptr<HttpRequest>> NewHttpRequest(const http::request_header<>& head,
                                                          const Framing& framing) {
  auto req = std::make_shared<HttpRequest>();
  req->Method = std::string(head.method_string());
  req->RequestURI = std::string(head.target());
  auto url = ParseRequestTarget(req->Method, req->RequestURI);
  if (url.err) return {nullptr, url.err};
  req->URL = std::move(url.value);
  req->ProtoMajor = static_cast<int>(head.version() / 10);
  req->ProtoMinor = static_cast<int>(head.version() % 10);
  req->header = collectHeader(head);

  // An absolute target names the host itself; the Host field is dropped.
  req->Host = req->URL.Host.empty() ? HeaderGet(req->header, "Host") : req->URL.Host;
  eraseField(req->header, "Host");
  if (HeaderGet(req->header, "Pragma") == "no-cache" && !req->header.contains("Cache-Control")) {
    req->header["Cache-Control"] = {"no-cache"};
  }

  Transfer t =
      takeTransfer(req->header, req->ProtoMajor, req->ProtoMinor, framing.chunked, CloseField::kKeep);
  req->TransferEncoding = std::move(t.encoding);
  req->Close = t.close;
  req->Trailer = std::move(t.trailer);
  if (framing.chunked) {
    req->ContentLength = -1;
  } else {
    req->ContentLength = static_cast<std::int64_t>(framing.contentLength.value_or(0));
  }

  // Ready to be sent again as an outgoing request.
  req->URL.Scheme = "http";
  req->URL.Host = req->Host;
  return {std::move(req), {}};
}

std::shared_ptr<HttpResponse> NewHttpResponse(const http::response_header<>& head, const Framing& framing,
                                              std::string_view requestMethod) {
  auto resp = std::make_shared<HttpResponse>();
  resp->StatusCode = static_cast<int>(head.result_int());
  resp->Status = std::to_string(resp->StatusCode);
  if (!head.reason().empty()) {
    resp->Status += ' ';
    resp->Status += std::string_view(head.reason());
  }
  resp->ProtoMajor = static_cast<int>(head.version() / 10);
  resp->ProtoMinor = static_cast<int>(head.version() % 10);
  resp->header = collectHeader(head);

  bool noBody = resp->StatusCode / 100 == 1 || resp->StatusCode == 204 || resp->StatusCode == 304;
  Transfer t =
      takeTransfer(resp->header, resp->ProtoMajor, resp->ProtoMinor, framing.chunked, CloseField::kDrop);
  resp->TransferEncoding = std::move(t.encoding);
  resp->Close = t.close;
  auto declared = [&]() -> std::int64_t {
    return framing.contentLength ? static_cast<std::int64_t>(*framing.contentLength) : -1;
  };
  if (requestMethod == "HEAD") {
    resp->ContentLength = declared();  // what a GET would have carried
  } else if (noBody) {
    resp->ContentLength = 0;
  } else if (framing.chunked) {
    resp->ContentLength = -1;
  } else {
    resp->ContentLength = declared();
    if (!framing.contentLength) resp->Close = true;  // the body runs to the end of the connection
  }
  return resp;
}

}  // namespace holvo::proto
