// LoggedConn: a TCP stream, optionally under one or two TLS layers (the
// second when the first leg goes to an https proxy), that carries its own
// logger prefixed with the connection's id.
//
// The first TLS layer works on the socket itself (SocketTls); the second
// runs inside it (NestedTls). This class layers them, shares one handshake
// between a first Read and a first Write, and closes with the alerts.
//
// Every operation except Close, Abort and GetExecutor runs on the
// connection's executor (the strand it was made on, or the one it moved
// to). Close and Abort may be called from any thread: they are dispatched
// to that executor, and follow the connection if it moves meanwhile.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "conn/address.h"
#include "conn/conn.h"
#include "conn/nested_tls.h"
#include "conn/socket_tls.h"
#include "conn/tls.h"
#include "conn/tls_peer.h"
#include "log/logger.h"

namespace holvo::conn {

class LoggedConn;
using LoggedConnPtr = std::shared_ptr<LoggedConn>;

class LoggedConn final : public Conn, public std::enable_shared_from_this<LoggedConn> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // Use wrapConn or NewServerConn.
  LoggedConn(Socket socket, std::string type);
  ~LoggedConn() override;
  LoggedConn(const LoggedConn&) = delete;
  LoggedConn& operator=(const LoggedConn&) = delete;

  boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buffer) override;
  boost::asio::awaitable<IoResult> WriteGathered(std::span<const boost::asio::const_buffer> buffers) override;
  // A plain socket waits for readiness; a TLS stream reads one byte ahead
  // (its records may wait in buffers the socket does not show), which the
  // next Read hands out first.
  boost::asio::awaitable<boost::system::error_code> WaitReadable() override;
  void Close() override;
  // Closes with a reset (SO_LINGER 0) and no TLS close alert; a
  // connection already closing is left to finish its close.
  void Abort() override;
  util::Error CloseRead() override;
  std::string Id() const override;
  void SetType(std::string type) override;
  boost::asio::ip::tcp::endpoint LocalAddr() const override { return local_; }
  boost::asio::ip::tcp::endpoint RemoteAddr() const override { return remote_; }
  boost::asio::any_io_executor GetExecutor() const override;
  log::PrefixLogger& GetLogger() override { return logger_; }

  // Puts a TLS client layer over the current stream; the handshake happens
  // on the first Read or Write. Call before any data is exchanged. An empty
  // server name means the host that was dialled. A second call layers TLS
  // inside the first (the tunnel through an https proxy); there is no third.
  void StartTLS(const TlsConfig& config);
  // The server-side form, for accepted sockets.
  void startServerTLS(std::shared_ptr<boost::asio::ssl::context> context);

  // The host part of the address this connection was dialled to (the
  // default TLS server name).
  void setDialledHost(std::string host) { dialledHost_ = std::move(host); }

  // True once the outermost TLS handshake resumed an earlier session.
  bool TlsSessionReused() const;

  // Carries the connection over to another executor (another connection
  // loop), so that it can be joined with a connection that lives there
  // without every chunk hopping between threads. Call it on the current
  // executor with no operation outstanding. A connection under two TLS
  // layers cannot move and says so by returning false.
  bool MoveTo(boost::asio::any_io_executor executor);

 private:
  void startTlsLayer(SSL_CTX* context);
  boost::asio::awaitable<boost::system::error_code> handshake();
  boost::asio::awaitable<boost::system::error_code> ready();
  boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<boost::system::error_code> waitSocketReadable();
  boost::asio::awaitable<boost::system::error_code> waitLayersReadable();
  bool moreWaiting();
  // Runs f on the connection's executor, wherever the connection is by
  // the time f gets to run.
  void onOwnExecutor(void (LoggedConn::*f)());
  void closeNow();
  void abortNow();
  boost::asio::awaitable<void> sendCloseAlerts();
  void closeSocket();

  Socket socket_;
  // Written only on the current executor (MoveTo), read there freely and
  // from other threads under the lock.
  mutable std::mutex executorMu_;
  boost::asio::any_io_executor executor_;
  boost::asio::ip::tcp::endpoint local_, remote_;
  log::PrefixLogger logger_;
  std::int32_t id_;
  std::string typ_;
  std::string dialledHost_;

  bool reading_ = false, writing_ = false, closed_ = false;
  std::atomic<bool> ending_{false};  // Close or Abort was called, from any thread

  // TLS state, touched only on the executor. Slots outlive their layers.
  // What only TLS needs is made when a layer starts: most connections (the
  // local service's, a visitor's over plain http) never carry one.
  struct SessionSlots {
    TlsSessionSlot outer, inner;
  };
  std::unique_ptr<SessionSlots> slots_;
  std::shared_ptr<boost::asio::ssl::context> outerContext_, innerContext_;
  std::unique_ptr<SocketTls> tls_;  // the first layer, on the socket
  std::unique_ptr<NestedTls> nested_;
  boost::asio::ssl::stream_base::handshake_type role_ = boost::asio::ssl::stream_base::client;
  bool outerDone_ = false, innerDone_ = false;
  bool handshakeDone_ = true;      // every layer is through its handshake
  bool handshakeRunning_ = false;  // one operation handshakes, the other waits
  boost::system::error_code handshakeError_;
  std::unique_ptr<boost::asio::steady_timer> handshakeWait_;

  bool peeked_ = false;  // peekByte_ was read ahead by WaitReadable (second layer only)
  char peekByte_ = 0;
};

// A connection's id as its log lines show it: the type, a colon and the
// number in hex ("prv:1f"), as "%s:%x" formats them, without the
// formatter's cost on every new connection.
std::string ConnId(std::string_view type, std::int64_t number);

// Wraps a freshly dialled socket: no-delay, keep-alive every 15 seconds, a
// fresh id and the prefix "%s:%x" of type and id.
LoggedConnPtr wrapConn(boost::asio::ip::tcp::socket socket, std::string type);

// A server-side logged connection over an accepted socket; with a context,
// the TLS server handshake happens on the first read or write.
LoggedConnPtr NewServerConn(boost::asio::ip::tcp::socket socket, std::string type,
                            std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace holvo::conn
