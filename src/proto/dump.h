// Captured messages back in wire form: a request exactly as an HTTP/1.1
// client writes it on a new connection to the local service (the inspector
// shows these bytes and a replay sends them), and a response as a server
// writes it.
#pragma once

#include <string>
#include <string_view>

#include "proto/http_txn.h"
#include "util/error.h"

namespace holvo::proto {

// The User-Agent written for a request that brings none.
inline constexpr std::string_view kDefaultUserAgent = "holvo/3.0";

// A wire form in three pieces, so that a large body is not copied: the
// bytes are head, then body, then tail. body points into the message's
// kept body and is valid while the message lives; tail ends chunked
// framing.
struct WireForm {
  std::string head;
  std::string_view body;
  std::string tail;

  std::size_t size() const;
  std::string Join() const;
};

// The request as a client sends it: the request line with "HTTP/1.1",
// Host, User-Agent, the framing lines, the other fields sorted, the
// Accept-Encoding a client adds, an empty line and the body (chunked when
// chunked framing is chosen). Without the body, a request that declares a
// length is cut just after its header block. Errors: "http: no Host in
// request URL", "net/http: invalid method %q", and a declared length that
// the kept body contradicts.
util::Result<std::string> DumpRequestOut(const HttpRequest& req, bool body);
util::Result<WireForm> WireRequestOut(const HttpRequest& req, bool body);

// The response as a server writes it: status line, framing, the other
// fields sorted, an empty line and the body. A response that gives neither
// a length nor a transfer coding is framed by a Content-Length of its kept
// body, so the dump reads as one complete message. A response to HEAD
// keeps its declared length and carries no body.
util::Result<std::string> DumpResponse(const HttpResponse& resp, std::string_view requestMethod = "");
util::Result<WireForm> WireResponse(const HttpResponse& resp, std::string_view requestMethod = "");

}  // namespace holvo::proto
