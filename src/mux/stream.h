// Stream: the state of one CONNECT stream of a multiplexed connection,
// shared by the session (which feeds and drains it from nghttp2's
// callbacks) and the StreamConn that the rest of the program reads and
// writes. Everything here runs on the session's strand.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/devector.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace holvo::mux {

struct Stream {
  // A chunk takes further small writes up to this size.
  static constexpr std::size_t kChunkFill = 64 * 1024;
  // A chunk kept for reuse holds at most this much.
  static constexpr std::size_t kSpareChunk = 16 * 1024;

  explicit Stream(boost::asio::any_io_executor ex) : readable(ex), writable(ex) {}

  std::int32_t id = -1;
  std::map<std::string, std::string> headers;  // request or response headers, by lower-case name
  int status = 0;                              // the response's, once it came (opener only)

  // Received and not yet read; the peer's stream window is handed back as
  // the reader takes them.
  // A large chunk stays where it came, in the session's read buffer,
  // which the session then replaces rather than overwrites; small ones
  // are copied together into blocks of the stream's own.
  using Block = std::shared_ptr<std::vector<char>>;
  struct InChunk {
    Block block;
    std::size_t begin = 0, end = 0;  // the unread bytes, in block
    bool own = false;                // the stream's block, which may take more
  };
  // Queues that allocate nothing until used (a deque takes more than half
  // a KiB at once): most streams are idle most of the time.
  template <class T>
  using Queue = boost::container::devector<T>;
  Queue<InChunk> inbox;
  std::size_t inboxBytes = 0;
  bool remoteEnded = false;  // END_STREAM came
  // A reader waiting with an empty inbox lends its buffer: the next bytes
  // go straight into it (read at once), without a stop in the inbox.
  boost::asio::mutable_buffer lent;
  std::size_t lentFilled = 0;

  // Written and not yet framed: first the outbox, then what a writer
  // lent (its own buffer, framed straight from there while it waits).
  // A batch may refer to an outbox chunk's bytes until it is written, and
  // holds a reference to the chunk meanwhile: a chunk so shared is never
  // changed, later bytes go into a chunk of their own.
  using Chunk = std::shared_ptr<std::vector<char>>;
  Queue<Chunk> outbox;
  std::size_t outboxOffset = 0;  // into outbox.front()
  std::size_t outboxBytes = 0;   // not yet framed, offset taken off
  Chunk spareChunk;              // see doneOut
  boost::asio::const_buffer lentOut;
  std::size_t lentOutTaken = 0;
  // The session's batch that last referred to the lent bytes: the buffer
  // stays lent until the session has written it.
  std::uint64_t lentOutBatch = 0;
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

  std::size_t queued() const { return outboxBytes + lentOut.size() - lentOutTaken; }
  void queueOut(const char* data, std::size_t n) {
    if (n == 0) return;
    // Small writes fill the last chunk while no batch refers to it.
    if (outbox.empty() || outbox.back().use_count() > 1 || outbox.back()->size() >= kChunkFill) {
      outbox.push_back(spareChunk ? std::move(spareChunk) : std::make_shared<std::vector<char>>());
    }
    outbox.back()->insert(outbox.back()->end(), data, data + n);
    outboxBytes += n;
  }
  void clearIn() {
    inbox.clear();
    inboxBytes = 0;
  }
  // Copies a small chunk in.
  void keepIn(const char* data, std::size_t n) {
    if (inbox.empty() || !inbox.back().own || inbox.back().block->size() >= kChunkFill) {
      inbox.push_back(InChunk{std::make_shared<std::vector<char>>(), 0, 0, true});
    }
    InChunk& last = inbox.back();
    last.block->insert(last.block->end(), data, data + n);
    last.end = last.block->size();
    inboxBytes += n;
  }
  // Keeps a large chunk where it lies, in block.
  void referIn(const Block& block, const char* data, std::size_t n) {
    auto begin = static_cast<std::size_t>(data - block->data());
    inbox.push_back(InChunk{block, begin, begin + n, false});
    inboxBytes += n;
  }
  // An outbox chunk is done: a small one that no batch refers to is kept
  // for the next writes, as a socket keeps its buffer.
  void doneOut() {
    Chunk& done = outbox.front();
    if (!spareChunk && done.use_count() == 1 && done->capacity() <= kSpareChunk) {
      done->clear();
      spareChunk = std::move(done);
    }
    outbox.pop_front();
    outboxOffset = 0;
  }
  void clearOut() {
    outbox.clear();
    outboxOffset = 0;
    outboxBytes = 0;
  }
  void wakeReader() { readable.cancel(); }
  void wakeWriter() { writable.cancel(); }
};

}  // namespace holvo::mux
