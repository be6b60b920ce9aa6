/*
 * Plays a scripted peer without a socket: Read walks through the pieces with next_ and offset_,
 * Write gathers bytes in written_, and both fail with bad_descriptor once closed_ is set.
 */
#include "support/script_conn.h"

#include <boost/asio/error.hpp>
#include <cstring>

namespace holvo::fuzz {
namespace asio = boost::asio;
using conn::IoResult;

// The pieces are views, so the bytes behind them must outlive the connection.
ScriptConn::ScriptConn(asio::any_io_executor ex, std::vector<std::string_view> pieces, std::string type)
    : executor_(std::move(ex)), pieces_(std::move(pieces)), type_(std::move(type)) {
  logger_.addPrefix(Id());
}

asio::awaitable<IoResult> ScriptConn::Read(asio::mutable_buffer buffer) {
  if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
  if (readShut_ || next_ == pieces_.size()) co_return IoResult{asio::error::eof, 0};
  // With the pieces "abc" and "de" and a two-byte buffer, reads give "ab", "c", "de" and then eof.
  std::string_view piece = pieces_[next_].substr(offset_);
  std::size_t n = std::min(piece.size(), buffer.size());
  std::memcpy(buffer.data(), piece.data(), n);
  offset_ += n;
  if (offset_ == pieces_[next_].size()) {
    ++next_;
    offset_ = 0;
  }
  co_return IoResult{{}, n, next_ < pieces_.size()};
}

asio::awaitable<IoResult> ScriptConn::Write(asio::const_buffer buffer) {
  if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
  written_.append(static_cast<const char*>(buffer.data()), buffer.size());
  co_return IoResult{{}, buffer.size()};
}

util::Error ScriptConn::CloseRead() {
  readShut_ = true;
  return {};
}

}  // namespace holvo::fuzz
