/*
 * Passes reads and writes on to the wrapped connection and counts the bytes it reports as moved,
 * so a transfer that ends in an error still counts its part.
 */
#include "server/metered_conn.h"

#include "server/metrics.h"

namespace holvo::server {
namespace asio = boost::asio;

MeteredConn::MeteredConn(conn::ConnPtr inner, ServerMetrics& metrics, std::size_t protocol)
    : inner_(std::move(inner)), metrics_(metrics), protocol_(protocol) {}

asio::awaitable<conn::IoResult> MeteredConn::Read(asio::mutable_buffer buffer) {
  conn::IoResult r = co_await inner_->Read(buffer);
  if (r.n > 0) metrics_.CountIn(r.n);
  co_return r;
}

asio::awaitable<conn::IoResult> MeteredConn::Write(asio::const_buffer buffer) {
  // Taken before the write is awaited, so a slow visitor does not lengthen the time; an empty
  // write leaves the clock running.
  if (!answered_ && buffer.size() > 0) {
    answered_ = true;
    metrics_.AnswerBegan(protocol_, std::chrono::steady_clock::now() - start_);
  }
  conn::IoResult r = co_await inner_->Write(buffer);
  if (r.n > 0) metrics_.CountOut(r.n);
  co_return r;
}

}  // namespace holvo::server
