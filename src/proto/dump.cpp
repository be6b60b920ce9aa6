// The wire forms are written directly rather than by running a client over
// an in-memory connection: the bytes are the same, and there is no task, no
// pipe and nothing to wait for.
#include "proto/dump.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "proto/http_message.h"
#include "util/format.h"

namespace holvo::proto {
namespace {

const std::string* firstValue(const Header& h, std::string_view name) {
  auto it = h.find(name);
  if (it == h.end()) return nullptr;
  static const std::string empty;
  return it->second.empty() ? &empty : &it->second.front();
}

std::string getValue(const Header& h, std::string_view name) {
  const std::string* v = firstValue(h, name);
  return v ? *v : std::string();
}

// RFC 7230 tchar.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return isTokenChar(c); });
}

// Whether the comma/blank separated list v holds the token (any case).
bool hasToken(std::string_view v, std::string_view token) {
  auto boundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i + token.size() <= v.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < token.size() && same; ++j) same = lower(v[i + j]) == lower(token[j]);
    if (!same) continue;
    if (i > 0 && !boundary(v[i - 1])) continue;
    if (i + token.size() < v.size() && !boundary(v[i + token.size()])) continue;
    return true;
  }
  return false;
}

std::string requestTarget(const HttpRequest& req, std::string_view method, std::string_view host) {
  if (method == "CONNECT" && req.URL.Path.empty()) return std::string(host);
  std::string target;
  if (!req.URL.RawPath.empty()) {
    target = req.URL.RawPath;
  } else if (req.URL.Path == "*") {
    target = "*";
  } else {
    target = EscapePath(req.URL.Path);
  }
  if (target.empty()) target = "/";
  if (!req.URL.RawQuery.empty()) target += "?" + req.URL.RawQuery;
  return target;
}

// Appends the value with CR and LF inside it as blanks and without the
// blanks around it (a CR or LF at either end counts as one).
void appendCleanValue(std::string& out, std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  std::size_t from = out.size();
  out += v;
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '\r', ' ');
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '\n', ' ');
}

// The bytes writeFields appends at most, so that the head grows once.
std::size_t fieldsSize(const Header& h) {
  std::size_t n = 0;
  for (const auto& [name, values] : h) {
    for (const auto& v : values) n += name.size() + v.size() + 4;
  }
  return n;
}

void writeFields(std::string& out, const Header& h, std::initializer_list<std::string_view> skip) {
  for (const auto& [name, values] : h) {
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    for (const auto& v : values) {
      out += name;
      out += ": ";
      appendCleanValue(out, v);
      out += "\r\n";
    }
  }
}

void appendNumber(std::string& out, std::int64_t n) {
  std::array<char, 24> digits;
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  out.append(digits.data(), end);
}

void writeContentLength(std::string& out, std::int64_t length) {
  out += "Content-Length: ";
  appendNumber(out, length);
  out += "\r\n";
}

// Room for the lines that come before and after the fields.
constexpr std::size_t kHeadLinesReserve = 128;

void writeTrailerLine(std::string& out, const Header& trailer) {
  if (trailer.empty()) return;
  std::string names;
  for (const auto& field : trailer) {  // the map is sorted already
    if (!names.empty()) names += ',';
    names += field.first;
  }
  out += "Trailer: " + names + "\r\n";
}

// The body as one chunk (none when empty), then the last chunk and the
// (empty) trailer section.
void frameChunked(WireForm& w, std::string_view body) {
  w.body = body;
  if (!body.empty()) {
    w.head += util::Sprintf("%x\r\n", body.size());
    w.tail = "\r\n";
  }
  w.tail += "0\r\n\r\n";
}

bool isChunked(const std::vector<std::string>& te) { return !te.empty() && te.front() == "chunked"; }

bool usuallyLacksBody(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "DELETE" || m == "OPTIONS" || m == "PROPFIND" || m == "SEARCH";
}

util::Error lengthMismatch(std::int64_t declared, std::size_t kept) {
  return util::Errorf("http: ContentLength=%d with Body length %d", declared,
                      static_cast<std::int64_t>(kept));
}

}  // namespace

std::size_t WireForm::size() const { return head.size() + body.size() + tail.size(); }

std::string WireForm::Join() const {
  std::string out;
  out.reserve(size());
  out += head;
  out += body;
  out += tail;
  return out;
}

util::Result<WireForm> WireRequestOut(const HttpRequest& req, bool body) {
  const std::string method = req.Method.empty() ? "GET" : req.Method;
  if (!validMethod(method)) return {{}, util::Errorf("net/http: invalid method %q", method)};
  if (req.URL.Host.empty()) return {{}, util::Error("http: no Host in request URL")};
  const std::string host = req.Host.empty() ? req.URL.Host : req.Host;

  // Without the body, a request that declares a length is framed as if it
  // carried one, and the dump ends after its header block.
  bool hasBody = body;
  bool headOnly = false;
  std::string_view payload;
  if (body) {
    payload = req.BodyBytes;
  } else if (req.ContentLength != 0) {
    hasBody = headOnly = true;
  }

  // The outgoing length: 0 without a body, the declared one, or unknown.
  std::int64_t length = !hasBody ? 0 : req.ContentLength != 0 ? req.ContentLength : -1;
  bool chunked = isChunked(req.TransferEncoding);
  if (length < 0 && req.TransferEncoding.empty() && method != "CONNECT") {
    // A method that seldom has a body is framed only when it really has one.
    chunked = !usuallyLacksBody(method) || !payload.empty();
  }
  bool sendLength;
  if (chunked) {
    sendLength = false;
  } else if (length != 0) {
    sendLength = length > 0;
  } else {
    sendLength = method == "POST" || method == "PUT" || method == "PATCH";
  }

  WireForm w;
  std::string& out = w.head;
  std::string target = requestTarget(req, method, host);
  out.reserve(kHeadLinesReserve + method.size() + target.size() + host.size() + fieldsSize(req.header));
  out += method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  out += "Host: ";
  out += host;
  out += "\r\n";
  const std::string* agent = firstValue(req.header, "User-Agent");
  std::string_view userAgent = agent ? std::string_view(*agent) : kDefaultUserAgent;
  if (!userAgent.empty()) {
    out += "User-Agent: ";
    out += userAgent;
    out += "\r\n";
  }
  if (req.Close && !hasToken(getValue(req.header, "Connection"), "close")) out += "Connection: close\r\n";
  if (sendLength) {
    writeContentLength(out, length);
  } else if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  writeTrailerLine(out, req.Trailer);
  writeFields(out, req.header, {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"});
  if (getValue(req.header, "Accept-Encoding").empty() && getValue(req.header, "Range").empty() &&
      method != "HEAD") {
    out += "Accept-Encoding: gzip\r\n";
  }
  out += "\r\n";

  if (headOnly) {
    // The framing above is that of the declared length; no body follows.
  } else if (chunked) {
    frameChunked(w, payload);
  } else if (length > 0) {
    // A cut body keeps its declared length; the dump then shows what was kept.
    if (static_cast<std::int64_t>(payload.size()) != length && !req.BodyTruncated) {
      return {{}, lengthMismatch(length, payload.size())};
    }
    w.body = payload;
  }
  return {std::move(w), {}};
}

util::Result<std::string> DumpRequestOut(const HttpRequest& req, bool body) {
  auto w = WireRequestOut(req, body);
  if (w.err) return {{}, w.err};
  return {w.value.Join(), {}};
}

util::Result<WireForm> WireResponse(const HttpResponse& resp, std::string_view requestMethod) {
  const bool toHead = requestMethod == "HEAD";
  std::string status = resp.Status.empty() ? util::Sprintf("%03d", resp.StatusCode) : resp.Status;
  WireForm w;
  std::string& out = w.head;
  out.reserve(kHeadLinesReserve + status.size() + fieldsSize(resp.header));
  out += "HTTP/";
  appendNumber(out, resp.ProtoMajor);
  out += '.';
  appendNumber(out, resp.ProtoMinor);
  out += ' ';
  out += status;
  out += "\r\n";

  const bool chunked = isChunked(resp.TransferEncoding);
  const bool declared = resp.header.count("Content-Length") > 0;
  std::int64_t length = -1;
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (resp.ContentLength > 0 || (resp.ContentLength == 0 && declared)) {
    length = resp.ContentLength;
  } else if (!resp.BodyBytes.empty()) {
    length = static_cast<std::int64_t>(resp.BodyBytes.size());
  }
  if (length >= 0) writeContentLength(out, length);
  writeFields(out, resp.header, {"Content-Length", "Transfer-Encoding", "Trailer"});
  out += "\r\n";

  if (toHead) {
    // The length is what a GET would have carried; no body follows.
  } else if (chunked) {
    frameChunked(w, resp.BodyBytes);
  } else {
    if (length >= 0 && static_cast<std::int64_t>(resp.BodyBytes.size()) != length && !resp.BodyTruncated) {
      return {{}, lengthMismatch(length, resp.BodyBytes.size())};
    }
    w.body = resp.BodyBytes;
  }
  return {std::move(w), {}};
}

util::Result<std::string> DumpResponse(const HttpResponse& resp, std::string_view requestMethod) {
  auto w = WireResponse(resp, requestMethod);
  if (w.err) return {{}, w.err};
  return {w.value.Join(), {}};
}

}  // namespace holvo::proto
