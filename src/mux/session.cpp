#include "mux/session.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>

#include "mux/stream_conn.h"
#include "util/format.h"

namespace holvo::mux {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
// Read buffers kept for reuse while inboxes still refer to them: freeing
// blocks this large makes the allocator consolidate its free lists.
constexpr std::size_t kSpareBlocks = 8;
// Frames are gathered into writes of up to this many bytes: one TLS
// record run and one send for many small frames.
constexpr std::size_t kWriteBatch = 256 * 1024;
// DATA frames up to this size: fewer frames, callbacks and headers per
// byte than the protocol's default of 16 KiB.
constexpr std::uint32_t kMaxFrame = 256 * 1024;
// A request's headers are a few short strings.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

util::Result<StreamConnPtr> Failed(util::Error err) { return {nullptr, std::move(err)}; }

Session* of(void* self) { return static_cast<Session*>(self); }

nghttp2_nv header(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::size_t headerBytes(const Headers& headers) {
  std::size_t n = 0;
  for (const auto& [name, value] : headers) n += name.size() + value.size();
  return n;
}

}  // namespace

std::shared_ptr<Session> Session::New(conn::ConnPtr conn, Role role, Windows windows, OnStream onStream,
                                      Heartbeat heartbeat) {
  return std::shared_ptr<Session>(new Session(std::move(conn), role, windows, std::move(onStream), heartbeat));
}

Session::Session(conn::ConnPtr conn, Role role, Windows windows, OnStream onStream, Heartbeat heartbeat)
    : conn_(std::move(conn)),
      role_(role),
      windows_(windows),
      heartbeat_(heartbeat),
      onStream_(std::move(onStream)),
      wake_(conn_->GetExecutor()),
      beat_(conn_->GetExecutor()) {}

Session::~Session() {
  if (session_) nghttp2_session_del(session_);
}

util::Error Session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Session::onFrameSend);
  nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, &Session::frameLength);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &Session::sendData);
  nghttp2_option* options = nullptr;
  nghttp2_option_new(&options);
  // Windows are handed back as the readers take the bytes (see Windows).
  nghttp2_option_set_no_auto_window_update(options, 1);
  int rv = role_ == Role::kOpener ? nghttp2_session_client_new2(&session_, callbacks, this, options)
                                  : nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return util::Errorf("HTTP/2 session: %s", nghttp2_strerror(rv));

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(windows_.stream)},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, windows_.maxStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0) rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, windows_.connection);
  if (rv != 0) return util::Errorf("HTTP/2 settings: %s", nghttp2_strerror(rv));
  return {};
}

asio::awaitable<util::Error> Session::Run() {
  auto self = shared_from_this();
  if (util::Error err = start()) {
    end(asio::error::connection_reset);
    co_return err;
  }
  asio::co_spawn(GetExecutor(), writeLoop(), [self](std::exception_ptr crash) {
    if (crash) self->end(asio::error::connection_reset);
    if (crash) std::rethrow_exception(crash);
  });
  if (heartbeat_.interval.count() > 0) {
    asio::co_spawn(GetExecutor(), heartbeatLoop(), [self](std::exception_ptr crash) {
      if (crash) self->end(asio::error::connection_reset);
      if (crash) std::rethrow_exception(crash);
    });
  }
  util::Error why;
  while (!ended_) {
    Stream::Block& block = nextReadBlock();
    conn::IoResult r = co_await conn_->Read(asio::buffer(*block));
    if (r.n > 0 && !ended_) {
      ++reads_;
      ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(block->data()), r.n);
      if (used < 0) {
        why = util::Errorf("HTTP/2: %s", nghttp2_strerror(static_cast<int>(used)));
        break;
      }
      // Most reads bring only DATA for the readers: the writer sleeps on.
      if (nghttp2_session_want_write(session_)) wakeWriter();
    }
    if (r.ec) {
      if (r.ec != asio::error::eof && r.ec != asio::error::operation_aborted) why = util::Error(r.ec.message());
      break;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
  }
  end(asio::error::connection_reset);
  if (silence_) why = silence_;
  co_return why;
}

// The read buffer, unless a stream's inbox still refers to it: then one
// that none refers to any more, or a new one.
Stream::Block& Session::nextReadBlock() {
  if (readBlock_ && readBlock_.use_count() == 1) return readBlock_;
  for (Stream::Block& spare : spareBlocks_) {
    if (spare.use_count() == 1) {
      std::swap(spare, readBlock_);
      return readBlock_;
    }
  }
  if (readBlock_ && spareBlocks_.size() < kSpareBlocks) spareBlocks_.push_back(readBlock_);
  readBlock_ = std::make_shared<std::vector<char>>(kReadChunk);
  return readBlock_;
}

asio::awaitable<void> Session::heartbeatLoop() {
  auto self = shared_from_this();
  while (!ended_) {
    beat_.expires_after(heartbeat_.interval);
    co_await beat_.async_wait(kUseTuple);
    if (ended_) break;
    std::uint64_t before = reads_;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    wakeWriter();
    beat_.expires_after(heartbeat_.timeout);
    co_await beat_.async_wait(kUseTuple);
    if (ended_) break;
    // Any bytes at all count: on a busy connection the answer may queue
    // behind data, and the data shows the peer alive as well.
    if (reads_ == before) {
      silence_ = util::Errorf("nothing came within %d ms of a PING",
                              static_cast<std::int64_t>(heartbeat_.timeout.count()));
      end(asio::error::connection_reset);
    }
  }
}

asio::awaitable<void> Session::writeLoop() {
  auto self = shared_from_this();
  while (!ended_) {
    batch_.Start();
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        conn_->Debug("HTTP/2 framing failed: %s", nghttp2_strerror(static_cast<int>(n)));
        batch_.Done();
        end(asio::error::connection_reset);
        co_return;
      }
      // DATA frames were added by sendData during the call; nghttp2
      // hands back each other frame before it moves to the next, so the
      // order holds.
      if (n > 0) batch_.Copy(data, static_cast<std::size_t>(n));
      if (n == 0 || batch_.Bytes() >= kWriteBatch) break;
    }
    if (batch_.Bytes() == 0) {
      batch_.Done();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      wake_.expires_at(asio::steady_timer::time_point::max());
      writerIdle_ = true;
      co_await wake_.async_wait(kUseTuple);
      writerIdle_ = false;
      continue;
    }
    conn::IoResult w = co_await conn_->WriteGathered(batch_.Buffers());
    batch_.Done();
    if (w.ec) break;
  }
  end(asio::error::connection_reset);
}

void Session::Close() { conn_->Close(); }

void Session::end(error_code why) {
  if (ended_.exchange(true)) return;
  conn_->Close();
  wake_.cancel();
  beat_.cancel();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    if (!s->failure) s->failure = why;
    s->wakeReader();
    s->wakeWriter();
  }
  streams_.clear();
  openStreams_ = 0;
}

std::shared_ptr<Stream> Session::find(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

nghttp2_data_provider Session::dataProvider() {
  nghttp2_data_provider provider{};
  provider.read_callback = &Session::readData;
  return provider;
}

asio::awaitable<util::Result<StreamConnPtr>> Session::Open(Headers headers, std::chrono::milliseconds timeout,
                                                           std::string early) {
  auto self = shared_from_this();
  if (ended_) co_return Failed(util::Error("the multiplexed connection has ended"));
  auto s = std::make_shared<Stream>(GetExecutor());
  s->queueOut(early.data(), early.size());
  // nghttp2 copies what the fields point to: they may point into headers.
  static const std::string method = ":method", connect = "CONNECT";
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size() + 1);
  nva.push_back(header(method, connect));
  for (const auto& [name, value] : headers) nva.push_back(header(name, value));
  nghttp2_data_provider provider = dataProvider();
  provider.source.ptr = s.get();
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, s.get());
  if (id < 0) co_return Failed(util::Errorf("HTTP/2 request: %s", nghttp2_strerror(id)));
  s->id = id;
  s->started = true;
  streams_[id] = s;
  ++openStreams_;
  wakeWriter();

  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (s->status == 0 && !s->failure && !s->closed) {
    if (std::chrono::steady_clock::now() >= deadline) {
      reset(*s, NGHTTP2_CANCEL);
      co_return Failed(util::Error("no answer came in time"));
    }
    s->readable.expires_at(deadline);
    co_await s->readable.async_wait(kUseTuple);
  }
  if (s->status != 200) {
    reset(*s, NGHTTP2_REFUSED_STREAM);
    if (s->status == 0) co_return Failed(util::Error("the stream was refused"));
    co_return Failed(util::Errorf("the stream was answered with status %d", static_cast<std::int64_t>(s->status)));
  }
  ++served_;
  co_return util::Result<StreamConnPtr>{std::make_shared<StreamConn>(self, s, "str"), {}};
}

void Session::accept(const std::shared_ptr<Stream>& s) {
  if (ended_ || s->closed || s->started) return;
  static const std::string status = ":status", ok = "200";
  nghttp2_nv nva[] = {header(status, ok)};
  nghttp2_data_provider provider = dataProvider();
  provider.source.ptr = s.get();
  if (nghttp2_submit_response(session_, s->id, nva, 1, &provider) == 0) s->started = true;
  wakeWriter();
}

void Session::resume(Stream& s) {
  if (ended_ || s.closed || !s.started || !s.deferred) return;
  s.deferred = false;
  nghttp2_session_resume_data(session_, s.id);
  wakeWriter();
}

void Session::consumed(Stream& s, std::size_t n) {
  if (ended_ || n == 0) return;
  release(n);
  if (!s.closed) nghttp2_session_consume_stream(session_, s.id, n);
  wakeWriter();
}

void Session::hold(std::size_t n) {
  std::size_t before = held_.load();
  held_ = before + n;
  // What fits under the bound goes back to the peer at once; the rest
  // waits for readers.
  std::size_t room = before < windows_.held ? windows_.held - before : 0;
  std::size_t give = std::min(n, room);
  if (give > 0) nghttp2_session_consume_connection(session_, give);
  owed_ += n - give;
}

void Session::release(std::size_t n) {
  std::size_t now = held_.load() - std::min(n, held_.load());
  held_ = now;
  if (owed_ == 0 || now >= windows_.held) return;
  std::size_t give = std::min(owed_, windows_.held - now);
  nghttp2_session_consume_connection(session_, give);
  owed_ -= give;
}

void Session::reset(Stream& s, std::uint32_t code) {
  if (ended_ || s.closed || s.id < 0) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  wakeWriter();
}

ssize_t Session::frameLength(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t connectionWindow,
                             std::int32_t streamWindow, std::uint32_t peerMaxFrame, void*) {
  std::int64_t n = std::min<std::int64_t>({connectionWindow, streamWindow, peerMaxFrame});
  return static_cast<ssize_t>(std::max<std::int64_t>(n, 1));
}

int Session::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Session& me = *of(self);
  if (me.role_ != Role::kAnswerer) return NGHTTP2_ERR_CALLBACK_FAILURE;
  auto s = std::make_shared<Stream>(me.GetExecutor());
  s->id = frame->hd.stream_id;
  me.streams_[s->id] = s;
  ++me.openStreams_;
  nghttp2_session_set_stream_user_data(session, s->id, s.get());
  return 0;
}

int Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLen,
                      const std::uint8_t* value, std::size_t valueLen, std::uint8_t, void* self) {
  auto s = of(self)->find(frame->hd.stream_id);
  if (!s) return 0;
  if (headerBytes(s->headers) + nameLen + valueLen > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string key(reinterpret_cast<const char*>(name), nameLen);
  std::string text(reinterpret_cast<const char*>(value), valueLen);
  if (key == ":status") s->status = std::atoi(text.c_str());
  s->headers[std::move(key)] = std::move(text);
  return 0;
}

int Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  Session& me = *of(self);
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++me.pingsAnswered_;
  auto s = me.find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) me.dispatchRequest(s);
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    s->remoteEnded = true;
  }
  s->wakeReader();
  return 0;
}

int Session::onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  Session& me = *of(self);
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  auto s = me.find(frame->hd.stream_id);
  // Closed here while the peer still sends: like a socket closed with
  // input unread, the peer learns at once, without an error.
  if (s && s->localClosed && !s->remoteEnded) me.reset(*s, NGHTTP2_NO_ERROR);
  return 0;
}

void Session::dispatchRequest(const std::shared_ptr<Stream>& s) {
  auto method = s->headers.find(":method");
  if (method == s->headers.end() || method->second != "CONNECT" || !onStream_) {
    reset(*s, NGHTTP2_REFUSED_STREAM);
    return;
  }
  ++served_;
  onStream_(std::make_shared<StreamConn>(shared_from_this(), s, "str"));
}

int Session::onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* self) {
  Session& me = *of(self);
  auto s = me.find(id);
  if (!s || s->localClosed) {
    // Nobody will read these: both windows go back at once.
    nghttp2_session_consume_connection(session, len);
    if (s) nghttp2_session_consume_stream(session, id, len);
    return 0;
  }
  if (s->lent.size() > 0 && s->lentFilled == 0 && s->inboxBytes == 0) {
    // Read the moment it came: both windows go back at once.
    std::size_t n = std::min(len, s->lent.size());
    std::memcpy(s->lent.data(), data, n);
    s->lentFilled = n;
    s->lent = {};
    nghttp2_session_consume_connection(session, n);
    nghttp2_session_consume_stream(session, id, n);
    s->wakeReader();
    data += n;
    len -= n;
    if (len == 0) return 0;
  }
  // Counted against the stream already; the connection's window must
  // not wait for a reader that may never come, within the held bound.
  me.hold(len);
  const auto* bytes = reinterpret_cast<const char*>(data);
  const Stream::Block& block = me.readBlock_;
  // A chunk that held its block's bytes at half or less would let a few
  // bytes keep a whole block: only large ones stay where they are.
  if (len >= kReadChunk / 2 && bytes >= block->data() && bytes + len <= block->data() + block->size()) {
    s->referIn(block, bytes, len);
  } else {
    s->keepIn(bytes, len);
  }
  s->wakeReader();
  return 0;
}

int Session::onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self) {
  Session& me = *of(self);
  auto s = me.find(id);
  if (!s) return 0;
  s->closed = true;
  if (code != NGHTTP2_NO_ERROR) {
    if (!s->failure) s->failure = asio::error::connection_reset;
    // Like a socket's reset, it takes what was not yet read with it: a
    // peer that ran past the window never has us keep its excess.
    me.release(s->inboxBytes);
    s->clearIn();
  } else {
    s->remoteEnded = true;
  }
  s->wakeReader();
  s->wakeWriter();
  me.streams_.erase(id);
  --me.openStreams_;
  return 0;
}

// The frame's bytes stay in the outbox until sendData adds them to the
// batch: one copy fewer than nghttp2's own buffer would take.
ssize_t Session::readData(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void*) {
  Stream& s = *static_cast<Stream*>(source->ptr);
  std::size_t n = std::min(length, s.queued());
  if (n == s.queued() && s.endQueued) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

int Session::sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* header, std::size_t length,
                      nghttp2_data_source* source, void* self) {
  Session& me = *of(self);
  Stream& s = *static_cast<Stream*>(source->ptr);
  me.batch_.Copy(header, 9);
  std::size_t pad = frame->data.padlen;
  if (pad > 0) {
    char padLength = static_cast<char>(pad - 1);
    me.batch_.Copy(&padLength, 1);
  }
  std::size_t left = length;
  while (left > 0 && !s.outbox.empty()) {
    const Stream::Chunk& chunk = s.outbox.front();
    std::size_t take = std::min(left, chunk->size() - s.outboxOffset);
    me.batch_.Payload(chunk->data() + s.outboxOffset, take, &chunk);
    s.outboxOffset += take;
    s.outboxBytes -= take;
    left -= take;
    if (s.outboxOffset == chunk->size()) s.doneOut();
  }
  if (left > 0) {
    const char* lent = static_cast<const char*>(s.lentOut.data()) + s.lentOutTaken;
    // The lender's writer is woken once the batch is written; one the
    // session no longer knows cannot be, so its bytes are copied.
    auto lender = me.find(frame->hd.stream_id);
    if (!lender) {
      me.batch_.Copy(lent, left);
    } else if (me.batch_.Payload(lent, left, nullptr)) {
      s.lentOutBatch = me.batch_.Number();
      me.batch_.Lent(std::move(lender));
    }
    s.lentOutTaken += left;
  }
  if (pad > 1) {
    static constexpr char kZeros[256] = {};
    me.batch_.Copy(kZeros, pad - 1);
  }
  s.wakeWriter();
  return 0;
}

}  // namespace holvo::mux
