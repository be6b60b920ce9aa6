// Conn: the interface of every network connection of the program. Each
// connection carries its own logger whose first prefix is its id.
//
// Operations are coroutines on the connection's executor (a strand): a
// proxied connection's legs, its join, its tee and its capture readers all
// run there. At most one Read and one Write may be outstanding at a time.
// Close may be called from any thread, any number of times; a pending Read
// or Write then fails.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "log/logger.h"
#include "util/error.h"

namespace holvo::conn {

// The outcome of one read or write: the bytes moved and the error, if any.
// End of input is boost::asio::error::eof.
struct IoResult {
  boost::system::error_code ec;
  std::size_t n = 0;
  // A read's hint that more bytes were already waiting when it returned,
  // so that the next read will not wait for the peer. Never needed for
  // correctness: a copy uses it to keep its buffer through a burst.
  bool more = false;
};

class Conn : public log::Logger {
 public:
  // Reads at least one byte (or fails).
  virtual boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buffer) = 0;
  // Returns once a Read would not wait for the peer: bytes arrived, the
  // input ended, or the connection failed (the Read then says how). Lets a
  // copy wait without holding a buffer. An error is what that Read would
  // report. The default returns at once.
  virtual boost::asio::awaitable<boost::system::error_code> WaitReadable() {
    co_return boost::system::error_code();
  }
  // Writes every byte (or fails).
  virtual boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buffer) = 0;
  // Writes every byte of the buffers, in their order, as one Write of
  // their concatenation would (n counts across them): a writer that frames
  // many small headers around large payloads need not copy the payloads
  // together first. The buffers must stay valid until it returns. The
  // default writes them one by one.
  virtual boost::asio::awaitable<IoResult> WriteGathered(std::span<const boost::asio::const_buffer> buffers) {
    IoResult total;
    for (const auto& buffer : buffers) {
      IoResult w = co_await Write(buffer);
      total.n += w.n;
      if (w.ec) {
        total.ec = w.ec;
        break;
      }
    }
    co_return total;
  }
  virtual void Close() = 0;
  // Ends the connection as a failure, so that the peer cannot take it for
  // a complete stream: a TCP reset, no TLS close alert. For carrying a
  // reset on one leg of a join over to the other. The default closes.
  virtual void Abort() { Close(); }
  // Shuts the reading side of the TCP socket (below any TLS layer).
  virtual util::Error CloseRead() = 0;
  // "%s:%x" of type and number, e.g. "ctl:3e8".
  virtual std::string Id() const = 0;
  virtual void SetType(std::string type) = 0;
  virtual boost::asio::ip::tcp::endpoint LocalAddr() const = 0;
  virtual boost::asio::ip::tcp::endpoint RemoteAddr() const = 0;
  virtual boost::asio::any_io_executor GetExecutor() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace holvo::conn
