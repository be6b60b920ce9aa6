// Session: one HTTP/2 connection that carries many visitors, each as a
// CONNECT stream. holvod opens the streams (it is the HTTP/2 client); holvo
// answers them (the server) although it dialled the connection.
//
// A session runs on its connection's executor (a strand): its reader, its
// single writer and every stream's operations. Run reads until the
// connection ends; every stream still open then fails with a reset, so a
// visitor cut off mid-stream never takes what it got for complete. With
// a heartbeat, a peer that goes silent ends the session the same way.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conn/conn.h"
#include "mux/heartbeat.h"
#include "mux/stream.h"
#include "mux/windows.h"
#include "mux/write_batch.h"
#include "util/error.h"

namespace holvo::mux {

class StreamConn;
using StreamConnPtr = std::shared_ptr<StreamConn>;
using Headers = std::map<std::string, std::string>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Role { kOpener, kAnswerer };
  // For the answerer: a new CONNECT stream and its request headers. Called
  // on the session's strand; the handler answers with StreamConn::Accept
  // or ends the stream with Abort.
  using OnStream = std::function<void(StreamConnPtr)>;

  static std::shared_ptr<Session> New(conn::ConnPtr conn, Role role, Windows windows = {},
                                      OnStream onStream = {}, Heartbeat heartbeat = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads and writes until the connection ends; returns why it ended.
  boost::asio::awaitable<util::Error> Run();
  // The opener's: a CONNECT stream carrying headers, once the peer
  // answered 200; an error when it refused, the session ended, or no
  // answer came within timeout. early goes out with the request, without
  // waiting for the answer. Call on the session's strand.
  boost::asio::awaitable<util::Result<StreamConnPtr>> Open(Headers headers, std::chrono::milliseconds timeout,
                                                           std::string early = {});
  // Ends the session from any thread; Run then returns.
  void Close();
  bool Ended() const { return ended_.load(); }
  // Streams open now; read from any thread.
  std::size_t OpenStreams() const { return openStreams_.load(); }
  // Streams carried so far; read from any thread.
  std::size_t Served() const { return served_.load(); }
  // Bytes received and not yet read, all streams together; any thread.
  std::size_t Held() const { return held_.load(); }
  // Answers to our PINGs so far; any thread.
  std::size_t PingsAnswered() const { return pingsAnswered_.load(); }
  const conn::ConnPtr& Conn() const { return conn_; }
  const Windows& Limits() const { return windows_; }
  // The writer waits for work: what is queued now is framed at once.
  bool WriterIdle() const { return writerIdle_; }
  // Batches up to this number are written (or failed): the bytes they
  // referred to are no longer needed.
  std::uint64_t WrittenThrough() const { return batch_.WrittenThrough(); }
  boost::asio::any_io_executor GetExecutor() const { return conn_->GetExecutor(); }

  // For StreamConn, on the strand.
  void resume(Stream& s);
  void consumed(Stream& s, std::size_t n);
  void accept(const std::shared_ptr<Stream>& s);
  void reset(Stream& s, std::uint32_t code);

 private:
  Session(conn::ConnPtr conn, Role role, Windows windows, OnStream onStream, Heartbeat heartbeat);
  util::Error start();
  boost::asio::awaitable<void> writeLoop();
  boost::asio::awaitable<void> heartbeatLoop();
  // The accounting of held bytes: hold as they arrive, release as they
  // are read or dropped; each hands back the connection's window it may.
  void hold(std::size_t n);
  void release(std::size_t n);
  void wakeWriter() { wake_.cancel(); }
  void end(boost::system::error_code why);
  nghttp2_data_provider dataProvider();
  std::shared_ptr<Stream> find(std::int32_t id) const;

  // nghttp2's callbacks.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLen,
                      const std::uint8_t* value, std::size_t valueLen, std::uint8_t flags, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* self);
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static ssize_t frameLength(nghttp2_session*, std::uint8_t type, std::int32_t id, std::int32_t connectionWindow,
                             std::int32_t streamWindow, std::uint32_t peerMaxFrame, void* self);
  static ssize_t readData(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* self);
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* header, std::size_t length,
                      nghttp2_data_source* source, void* self);

  void dispatchRequest(const std::shared_ptr<Stream>& s);

  const conn::ConnPtr conn_;
  const Role role_;
  const Windows windows_;
  const Heartbeat heartbeat_;
  OnStream onStream_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  WriteBatch batch_;  // the writer's next write

  Stream::Block& nextReadBlock();
  // The buffer the reader reads into, and earlier ones kept for reuse.
  Stream::Block readBlock_;
  std::vector<Stream::Block> spareBlocks_;
  bool writerIdle_ = false;
  boost::asio::steady_timer wake_;  // the writer's wake-up
  boost::asio::steady_timer beat_;  // the heartbeat's
  std::uint64_t reads_ = 0;         // reads that brought bytes: the heartbeat's sign of life
  util::Error silence_;             // why the heartbeat ended the session
  std::size_t owed_ = 0;            // connection window held back while over windows_.held
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> pingsAnswered_{0};
  std::atomic<bool> ended_{false};
  std::atomic<std::size_t> openStreams_{0};
  std::atomic<std::size_t> served_{0};
};

}  // namespace holvo::mux
