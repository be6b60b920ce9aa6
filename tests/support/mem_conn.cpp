/*
 * Joins two connection ends through one shared record, guarded by a mutex, in which each side has
 * its own buffer of bytes still to be read. Write appends to the other side's buffer and wakes its
 * reader; Read takes from its own side's buffer and waits on that side's signal when there is
 * nothing to report. Close and CloseRead set flags under the lock and notify after releasing it,
 * so a waiting Read learns of them by looking at the state again.
 */
#include "support/mem_conn.h"

#include <boost/asio/error.hpp>
#include <atomic>
#include <cstring>
#include <mutex>

#include "conn/signal.h"
#include "util/format.h"

namespace holvo::test {

namespace asio = boost::asio;
using conn::IoResult;

struct MemConn::Link {
  explicit Link(asio::any_io_executor ex) : readable{conn::Signal(ex), conn::Signal(ex)} {}

  struct End {
    std::string inbound;  // written by the peer; read up to `taken`
    std::size_t taken = 0;
    bool closed = false;
    bool readShut = false;
    bool peerClosed = false;
  };
  std::mutex mu;
  End ends[2];
  conn::Signal readable[2];  // wakes the reader of that end
};

namespace {
std::atomic<unsigned> nextNumber{1};
}

std::pair<MemConnPtr, MemConnPtr> NewMemConnPair(asio::any_io_executor ex, MemConnOptions a, MemConnOptions b) {
  auto link = std::make_shared<MemConn::Link>(ex);
  return {std::make_shared<MemConn>(link, 0, std::move(a), ex), std::make_shared<MemConn>(link, 1, std::move(b), ex)};
}

MemConn::MemConn(std::shared_ptr<Link> link, int side, MemConnOptions options, asio::any_io_executor ex)
    : link_(std::move(link)), side_(side), options_(std::move(options)), executor_(std::move(ex)),
      number_(nextNumber++) {
  logger_.addPrefix(Id());
}

// Read and Write call this once, before anything else, so a Read that waits several times still
// counts as one operation. With failOperation = 2 the first call passes and the second and later
// ones fail, even on a closed end.
bool MemConn::failNow() {
  std::lock_guard lock(link_->mu);
  ++operations_;
  return options_.failOperation > 0 && operations_ >= options_.failOperation;
}

asio::awaitable<IoResult> MemConn::Read(asio::mutable_buffer buffer) {
  if (failNow()) co_return IoResult{asio::error::connection_reset, 0};
  auto link = link_;  // the end may be dropped while we wait
  bool waited = false;
  for (;;) {
    {
      std::lock_guard lock(link->mu);
      Link::End& end = link->ends[side_];
      if (end.closed) co_return IoResult{waited ? asio::error::operation_aborted : asio::error::bad_descriptor, 0};
      if (end.readShut) co_return IoResult{asio::error::eof, 0};
      // Buffered bytes come before the peerClosed check, so what the peer wrote before closing is
      // delivered ahead of eof. With 5 bytes held, a 4-byte buffer and maxReadChunk = 3, this read
      // gives 3 bytes and the next gives 2 and resets the buffer.
      if (end.taken < end.inbound.size()) {
        std::size_t n = std::min(buffer.size(), end.inbound.size() - end.taken);
        if (options_.maxReadChunk) n = std::min(n, options_.maxReadChunk);
        std::memcpy(buffer.data(), end.inbound.data() + end.taken, n);
        end.taken += n;
        if (end.taken == end.inbound.size()) {
          end.inbound.clear();
          end.taken = 0;
        }
        co_return IoResult{{}, n};
      }
      if (end.peerClosed) co_return IoResult{asio::error::eof, 0};
      // An empty buffer succeeds at once instead of waiting, but closed and eof states are
      // reported first.
      if (buffer.size() == 0) co_return IoResult{};
    }
    waited = true;
    // The lock is released before this suspension; held across it, it would block the writer that
    // has to wake us.
    if (!co_await link->readable[side_].Wait()) co_return IoResult{asio::error::operation_aborted, 0};
  }
}

asio::awaitable<IoResult> MemConn::Write(asio::const_buffer buffer) {
  if (failNow()) co_return IoResult{asio::error::connection_reset, 0};
  {
    std::lock_guard lock(link_->mu);
    if (link_->ends[side_].closed) co_return IoResult{asio::error::bad_descriptor, 0};
    Link::End& peer = link_->ends[1 - side_];
    // Only a full Close of the peer refuses the write; after the peer's CloseRead bytes are still
    // accepted.
    if (peer.closed) co_return IoResult{asio::error::broken_pipe, 0};
    peer.inbound.append(static_cast<const char*>(buffer.data()), buffer.size());
  }
  link_->readable[1 - side_].Notify();
  co_return IoResult{{}, buffer.size()};
}

void MemConn::Close() {
  {
    std::lock_guard lock(link_->mu);
    if (link_->ends[side_].closed) return;
    link_->ends[side_].closed = true;
    link_->ends[1 - side_].peerClosed = true;
  }
  link_->readable[side_].Notify();
  link_->readable[1 - side_].Notify();
}

util::Error MemConn::CloseRead() {
  {
    std::lock_guard lock(link_->mu);
    if (link_->ends[side_].closed) return util::Error(asio::error::make_error_code(asio::error::bad_descriptor).message());
    // Read tests this flag before the buffer, so bytes that arrived but were not yet read are no
    // longer delivered.
    link_->ends[side_].readShut = true;
  }
  link_->readable[side_].Notify();
  return {};
}

bool MemConn::Closed() const {
  std::lock_guard lock(link_->mu);
  return link_->ends[side_].closed;
}

std::string MemConn::Id() const { return util::Sprintf("%s:%x", options_.type, number_); }

void MemConn::SetType(std::string type) {
  options_.type = std::move(type);
  logger_.clearPrefixes();
  logger_.addPrefix(Id());
}

}  // namespace holvo::test
