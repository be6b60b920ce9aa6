// Incremental reading of HTTP/1.1 messages from one copy of a connection's
// traffic. One CopyReader lives from message to message, so bytes that
// arrive behind the end of one message (pipelined requests) start the
// next. Bodies stream through the parser: at most kMaxCapturedBody bytes
// of a body are kept (fewer when the capture budget is spent), the rest is
// counted and dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>

#include "conn/pipe.h"
#include "proto/capture_budget.h"
#include "proto/http_txn.h"
#include "util/error.h"

namespace holvo::proto {

struct RequestRead {
  std::shared_ptr<HttpRequest> req;  // null when no request head could be read
  util::Error headErr;               // why not ("EOF" at the end of the copy)
  util::Error bodyErr;               // the body ended early or was malformed
};

struct ResponseRead {
  std::shared_ptr<HttpResponse> resp;  // null when no response head could be read
  util::Error headErr;
  util::Error bodyErr;
  std::chrono::steady_clock::time_point headAt;  // when the head was parsed
};

class CopyReader {
 public:
  // Bodies are kept as far as budget grants (the process's shared one by
  // default; tests bring their own).
  explicit CopyReader(conn::PipePtr copy, CaptureBudget& budget = SharedCaptureBudget());

  // The next request, head and body.
  boost::asio::awaitable<RequestRead> ReadRequest();
  // The response to a request with this method: interim 1xx answers (other
  // than 101) are skipped, so the final response pairs with the request.
  boost::asio::awaitable<ResponseRead> ReadResponse(std::string_view requestMethod);
  // Stops reading: closes the copy's reading end, which the tee then skips,
  // so the connection flows on without the capture.
  void Release();

 private:
  template <class Parser>
  boost::asio::awaitable<util::Error> parse(Parser& p, bool headOnly);
  boost::asio::awaitable<conn::IoResult> fill();
  void settle();

  conn::PipePtr copy_;
  CaptureBudget* budget_;
  boost::beast::flat_buffer buf_;
};

}  // namespace holvo::proto
