// Turning parsed HTTP heads into the capture's records, the way an HTTP
// server reads them: canonical header names, the Host header moved into
// Host, the framing fields folded into ContentLength, TransferEncoding,
// Close and Trailer.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proto/http_txn.h"
#include "util/error.h"

namespace holvo::proto {

// Parses a request target: origin form ("/a?b"), absolute form
// ("http://h/a"), authority form (only for CONNECT) or "*". Path is
// decoded; RawPath keeps the sent form when it is not Path's own encoding.
util::Result<Url> ParseRequestTarget(std::string_view method, std::string_view target);

// A path with every byte escaped that a path may not carry as it is.
std::string EscapePath(std::string_view path);

// What the message parser learnt about the body's framing.
struct Framing {
  bool chunked = false;
  boost::optional<std::uint64_t> contentLength;
};

util::Result<std::shared_ptr<HttpRequest>> NewHttpRequest(
    const boost::beast::http::request_header<>& head, const Framing& framing);

// requestMethod is the method of the request that this response answers.
std::shared_ptr<HttpResponse> NewHttpResponse(const boost::beast::http::response_header<>& head,
                                              const Framing& framing, std::string_view requestMethod);

}  // namespace holvo::proto
