#include "mux/stream_conn.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "conn/logged_conn.h"

namespace holvo::mux {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A write at least this large is framed from the writer's own buffer: the
// copy it saves outweighs waiting for the framing. Smaller ones are copied
// to the outbox and return at once.
constexpr std::size_t kLendFrom = 16 * 1024;

asio::awaitable<void> waitOn(asio::steady_timer& wake) {
  wake.expires_at(asio::steady_timer::time_point::max());
  co_await wake.async_wait(kUseTuple);
}

}  // namespace

StreamConn::StreamConn(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream, std::string type)
    : session_(std::move(session)), stream_(std::move(stream)), type_(std::move(type)) {
  logger_.AddLogPrefix(Id());
}

StreamConn::~StreamConn() {
  // The last owner is gone: a stream nobody closed must not stay open.
  if (!stream_->localClosed) {
    asio::dispatch(session_->GetExecutor(), [session = session_, stream = stream_] {
      if (stream->localClosed) return;
      // Bytes nobody will read now stop counting as held.
      session->consumed(*stream, stream->inboxBytes);
      stream->clearIn();
      stream->localClosed = true;
      stream->endQueued = true;
      session->resume(*stream);
    });
  }
}

std::string StreamConn::Id() const { return conn::ConnId(type_, stream_->id); }

void StreamConn::SetType(std::string type) {
  type_ = std::move(type);
  logger_.ClearLogPrefixes();
  logger_.AddLogPrefix(Id());
}

asio::awaitable<conn::IoResult> StreamConn::Read(asio::mutable_buffer buffer) {
  Stream& s = *stream_;
  for (;;) {
    if (s.localClosed) co_return conn::IoResult{asio::error::operation_aborted, 0};
    if (s.inboxBytes > 0) {
      auto* out = static_cast<char*>(buffer.data());
      std::size_t n = 0;
      while (n < buffer.size() && !s.inbox.empty()) {
        Stream::InChunk& chunk = s.inbox.front();
        std::size_t take = std::min(buffer.size() - n, chunk.end - chunk.begin);
        std::memcpy(out + n, chunk.block->data() + chunk.begin, take);
        n += take;
        chunk.begin += take;
        if (chunk.begin == chunk.end) s.inbox.pop_front();
      }
      s.inboxBytes -= n;
      session_->consumed(s, n);
      co_return conn::IoResult{{}, n, s.inboxBytes > 0};
    }
    if (s.failure) co_return conn::IoResult{s.failure, 0};
    if (s.remoteEnded) co_return conn::IoResult{asio::error::eof, 0};
    s.lent = buffer;
    co_await waitOn(s.readable);
    s.lent = {};
    if (std::size_t n = std::exchange(s.lentFilled, 0)) co_return conn::IoResult{{}, n, s.inboxBytes > 0};
  }
}

asio::awaitable<error_code> StreamConn::WaitReadable() {
  Stream& s = *stream_;
  while (s.inboxBytes == 0 && !s.failure && !s.remoteEnded && !s.localClosed) co_await waitOn(s.readable);
  if (s.inboxBytes > 0) co_return error_code{};
  if (s.localClosed) co_return asio::error::operation_aborted;
  if (s.failure) co_return s.failure;
  co_return asio::error::eof;
}

asio::awaitable<conn::IoResult> StreamConn::Write(asio::const_buffer buffer) {
  Stream& s = *stream_;
  const std::size_t limit = session_->Limits().outbox;
  const auto* in = static_cast<const char*>(buffer.data());
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (s.localClosed) co_return conn::IoResult{asio::error::operation_aborted, done};
    if (s.failure) co_return conn::IoResult{s.failure, done};
    if (s.closed) co_return conn::IoResult{asio::error::broken_pipe, done};
    if (s.queued() == 0 && session_->WriterIdle() && buffer.size() - done >= kLendFrom) {
      // Framed from here the moment the writer wakes: no stop in the
      // outbox. When the writer is busy, the outbox lets us go on.
      s.lentOut = asio::buffer(in + done, buffer.size() - done);
      s.lentOutTaken = 0;
      session_->resume(s);
      while (s.lentOutTaken < s.lentOut.size() && !s.localClosed && !s.failure && !s.closed) {
        co_await waitOn(s.writable);
      }
      done += s.lentOutTaken;
      // A batch may still refer to the buffer, even once the stream failed.
      while (session_->WrittenThrough() < s.lentOutBatch) co_await waitOn(s.writable);
      s.lentOut = {};
      s.lentOutTaken = 0;
      continue;
    }
    if (s.queued() >= limit) {
      co_await waitOn(s.writable);
      continue;
    }
    std::size_t take = std::min(buffer.size() - done, limit - s.queued());
    s.queueOut(in + done, take);
    done += take;
    session_->resume(s);
  }
  co_return conn::IoResult{{}, done};
}

void StreamConn::Accept() { session_->accept(stream_); }

void StreamConn::Close() { closeOnStrand(false); }
void StreamConn::Abort() { closeOnStrand(true); }

void StreamConn::closeOnStrand(bool abort) {
  asio::dispatch(session_->GetExecutor(), [session = session_, stream = stream_, abort] {
    Stream& s = *stream;
    if (s.localClosed && !abort) return;
    bool wasClosed = std::exchange(s.localClosed, true);
    // Bytes nobody will read give their window back, so the peer is not
    // held up on a stream that is going away.
    session->consumed(s, s.inboxBytes);
    s.clearIn();
    if (abort || !s.started) {
      s.clearOut();
      s.lentOut = {};
      s.lentOutTaken = 0;
      session->reset(s, s.started ? NGHTTP2_CANCEL : NGHTTP2_REFUSED_STREAM);
    } else if (!wasClosed) {
      s.endQueued = true;
      session->resume(s);
    }
    s.wakeReader();
    s.wakeWriter();
  });
}

}  // namespace holvo::mux
