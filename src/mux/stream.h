// Stream: the state of one CONNECT stream of a multiplexed connection,
// shared by the session (which feeds and drains it from nghttp2's
// callbacks) and the StreamConn that the rest of the program reads and
// writes. Everything here runs on the session's strand.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace holvo::mux {

struct Stream {
  explicit Stream(boost::asio::any_io_executor ex) : readable(ex), writable(ex) {}

  std::int32_t id = -1;
  std::map<std::string, std::string> headers;  // request or response headers, by lower-case name
  int status = 0;                              // the response's, once it came (opener only)

  // Received and not yet read; the peer's stream window is handed back as
  // the reader takes them.
  std::deque<std::string> inbox;
  std::size_t inboxOffset = 0;  // into inbox.front()
  std::size_t inboxBytes = 0;
  bool remoteEnded = false;  // END_STREAM came
  // A reader waiting with an empty inbox lends its buffer: the next bytes
  // go straight into it (read at once), without a stop in the inbox.
  boost::asio::mutable_buffer lent;
  std::size_t lentFilled = 0;

  // Written and not yet framed: first the outbox, then what a writer
  // lent (its own buffer, framed straight from there while it waits).
  std::string outbox;
  std::size_t outboxOffset = 0;
  boost::asio::const_buffer lentOut;
  std::size_t lentOutTaken = 0;
  bool endQueued = false;  // END_STREAM goes out once the outbox is empty
  bool deferred = false;   // nghttp2 waits for resume_data
  bool started = false;    // a data source is attached (request or response submitted)

  // Why reads and writes fail from now on: the peer's reset or the
  // session's end (connection_reset).
  boost::system::error_code failure;
  bool localClosed = false;  // this side's Close or Abort
  bool closed = false;  // nghttp2 closed the stream

  // Wake-ups: cancelled when there is something to look at. Each waiter
  // checks the state again before waiting, so a wake-up is never lost.
  boost::asio::steady_timer readable, writable;

  std::size_t queued() const { return outbox.size() - outboxOffset + lentOut.size() - lentOutTaken; }
  void wakeReader() { readable.cancel(); }
  void wakeWriter() { writable.cancel(); }
};

}  // namespace holvo::mux
