#include "conn/logged_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>

#include "conn/address.h"
#include "util/format.h"
#include "util/id.h"

namespace holvo::conn {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kKeepAliveSeconds = 15;
// How long Close waits for the TLS close alert to leave before it drops the
// socket anyway, so that a peer that stopped reading cannot hold it.
constexpr auto kCloseAlertTimeout = std::chrono::seconds(2);

// Connection numbers: the next non-negative 63-bit value of the
// process-wide generator, shifted right by 32 bits (0 to 2^31 - 1).
std::int32_t nextConnNumber() { return static_cast<std::int32_t>(util::Int63() >> 32); }

void setSocketOptions(LoggedConn::Socket& socket) {
  // Failures here leave a working, if less tuned, connection.
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

LoggedConn::LoggedConn(Socket socket, std::string type)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      id_(nextConnNumber()),
      typ_(std::move(type)) {
  error_code ignored;
  local_ = socket_.local_endpoint(ignored);
  remote_ = socket_.remote_endpoint(ignored);
  logger_.AddLogPrefix(Id());
}

LoggedConn::~LoggedConn() = default;

LoggedConnPtr wrapConn(asio::ip::tcp::socket socket, std::string type) {
  setSocketOptions(socket);
  return std::make_shared<LoggedConn>(std::move(socket), std::move(type));
}

LoggedConnPtr NewServerConn(asio::ip::tcp::socket socket, std::string type,
                            std::shared_ptr<asio::ssl::context> tls) {
  auto conn = wrapConn(std::move(socket), std::move(type));
  conn->Debug("New connection from: %v", EndpointString(conn->RemoteAddr()));
  if (tls) conn->startServerTLS(std::move(tls));
  return conn;
}

std::string ConnId(std::string_view type, std::int64_t number) {
  char digits[24];
  std::uint64_t magnitude = number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
  auto end = std::to_chars(digits, digits + sizeof digits, magnitude, 16).ptr;
  std::string id;
  id.reserve(type.size() + 2 + static_cast<std::size_t>(end - digits));
  id.append(type);
  id += ':';
  if (number < 0) id += '-';
  id.append(digits, end);
  return id;
}

std::string LoggedConn::Id() const { return ConnId(typ_, id_); }

void LoggedConn::SetType(std::string type) {
  std::string oldId = Id();
  typ_ = std::move(type);
  logger_.ClearLogPrefixes();
  logger_.AddLogPrefix(Id());
  Info("Renamed connection %s", oldId);
}

void LoggedConn::startTlsLayer(SSL_CTX* context) {
  tls_ = std::make_unique<SocketTls>(context, socket_, closed_);
  handshakeDone_ = false;
  if (!handshakeWait_) handshakeWait_ = std::make_unique<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
}

void LoggedConn::StartTLS(const TlsConfig& config) {
  role_ = ssl::stream_base::client;
  if (!slots_) slots_ = std::make_unique<SessionSlots>();
  if (!tls_) {
    outerContext_ = config.context;
    startTlsLayer(outerContext_->native_handle());
    SSL_set_connect_state(tls_->native());
    if (!handshakeError_)
      handshakeError_ = ConfigureClientTls(tls_->native(), config, dialledHost_, slots_->outer);
  } else if (nested_) {
    handshakeError_ = asio::error::operation_not_supported;
  } else {
    innerContext_ = config.context;
    nested_ = std::make_unique<NestedTls>(*tls_, executor_, *innerContext_);
    if (!handshakeError_)
      handshakeError_ = ConfigureClientTls(nested_->native(), config, dialledHost_, slots_->inner);
    handshakeDone_ = false;
  }
}

void LoggedConn::startServerTLS(std::shared_ptr<asio::ssl::context> context) {
  role_ = ssl::stream_base::server;
  outerContext_ = std::move(context);
  startTlsLayer(outerContext_->native_handle());
  SSL_set_accept_state(tls_->native());
}

bool LoggedConn::TlsSessionReused() const {
  if (nested_) return SSL_session_reused(nested_->native()) == 1;
  if (tls_) return SSL_session_reused(tls_->native()) == 1;
  return false;
}

bool LoggedConn::MoveTo(asio::any_io_executor executor) {
  if (executor == executor_) return true;
  if (nested_ || reading_ || writing_ || handshakeRunning_) return false;
  error_code ec;
  asio::ip::tcp protocol = local_.protocol();
  int fd = socket_.release(ec);
  if (ec) return false;
  socket_ = Socket(executor, protocol, fd);
  {
    std::lock_guard lock(executorMu_);
    executor_ = std::move(executor);
  }
  if (handshakeWait_) handshakeWait_ = std::make_unique<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  return true;
}

// Runs the pending handshakes once; a Read and a Write that both arrive
// first share the one outcome.
asio::awaitable<error_code> LoggedConn::handshake() {
  while (handshakeRunning_) {
    co_await handshakeWait_->async_wait(kUseTuple);
  }
  if (handshakeDone_ || handshakeError_) co_return handshakeError_;
  handshakeRunning_ = true;
  error_code ec;
  if (tls_ && !outerDone_) {
    ec = co_await tls_->Handshake();
    outerDone_ = !ec;
  }
  if (!ec && nested_ && !innerDone_) {
    ec = co_await nested_->Handshake(role_);
    innerDone_ = !ec;
  }
  handshakeRunning_ = false;
  handshakeError_ = ec;
  handshakeDone_ = !ec;
  handshakeWait_->cancel();
  co_return ec;
}

asio::awaitable<IoResult> LoggedConn::readSome(asio::mutable_buffer buffer) {
  reading_ = true;
  IoResult r;
  if (nested_) {
    r = co_await nested_->ReadSome(buffer);
  } else if (tls_) {
    r = co_await tls_->ReadSome(buffer);
  } else {
    auto [ec, n] = co_await socket_.async_read_some(buffer, kUseTuple);
    r = IoResult{ec, n};
  }
  reading_ = false;
  co_return r;
}

// Whether a read now would find bytes without waiting: decrypted or still
// encrypted bytes held by OpenSSL, or bytes in the socket. A hint only.
bool LoggedConn::moreWaiting() {
  if (nested_ && nested_->HasPending()) return true;
  if (tls_ && tls_->HasPending()) return true;
  error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

// Why an operation cannot start: the connection is closed, or the
// handshake that comes first failed. Checked inline first, so that the
// usual read or write pays no call for it.
asio::awaitable<error_code> LoggedConn::ready() {
  if (closed_) co_return asio::error::operation_aborted;
  if (handshakeDone_) co_return error_code();
  co_return co_await handshake();
}

asio::awaitable<IoResult> LoggedConn::Read(asio::mutable_buffer buffer) {
  if (closed_ || !handshakeDone_) {
    if (error_code ec = co_await ready()) co_return IoResult{ec, 0};
  }
  IoResult r;
  if (peeked_ && buffer.size() > 0) {
    // The byte read ahead comes first; the rest of its record, if any, is
    // already decrypted and waits in OpenSSL.
    peeked_ = false;
    *static_cast<char*>(buffer.data()) = peekByte_;
    r.n = 1;
    if (buffer.size() > 1 && nested_->Decrypted() > 0) {
      IoResult rest = co_await readSome(buffer + 1);
      r.n += rest.n;
      r.ec = rest.ec;
    }
  } else {
    r = co_await readSome(buffer);
  }
  if (!r.ec) r.more = moreWaiting();
  co_return r;
}

asio::awaitable<error_code> LoggedConn::WaitReadable() {
  // Not a task itself: an idle connection keeps only the frame of the
  // wait it needs, and a plain socket's is small.
  if (!closed_ && handshakeDone_ && !tls_ && !nested_) return waitSocketReadable();
  return waitLayersReadable();
}

asio::awaitable<error_code> LoggedConn::waitSocketReadable() {
  reading_ = true;
  auto [failed] = co_await socket_.async_wait(Socket::wait_read, kUseTuple);
  reading_ = false;
  co_return failed;
}

asio::awaitable<error_code> LoggedConn::waitLayersReadable() {
  if (closed_ || !handshakeDone_) {
    if (error_code ec = co_await ready()) co_return ec;
  }
  if (peeked_) co_return error_code();
  reading_ = true;
  error_code ec;
  if (nested_) {
    // The second layer's records may wait in buffers below it: read one
    // byte ahead, which the next Read hands out first.
    IoResult one = co_await readSome(asio::buffer(&peekByte_, 1));
    peeked_ = one.n == 1;
    ec = one.ec;
  } else if (tls_) {
    ec = co_await tls_->WaitReadable();
  } else {
    auto [failed] = co_await socket_.async_wait(Socket::wait_read, kUseTuple);
    ec = failed;
  }
  reading_ = false;
  co_return ec;
}

asio::awaitable<IoResult> LoggedConn::Write(asio::const_buffer buffer) {
  if (closed_ || !handshakeDone_) {
    if (error_code ec = co_await ready()) co_return IoResult{ec, 0};
  }
  writing_ = true;
  IoResult r;
  if (nested_) {
    r = co_await nested_->Write(buffer);
  } else if (tls_) {
    r = co_await tls_->Write(buffer);
  } else {
    auto [ec, n] = co_await asio::async_write(socket_, buffer, kUseTuple);
    r = IoResult{ec, n};
  }
  writing_ = false;
  co_return r;
}

// The TLS layer on the socket encrypts straight from the pieces; the
// others write them one by one.
asio::awaitable<IoResult> LoggedConn::WriteGathered(std::span<const asio::const_buffer> buffers) {
  if (nested_ || !tls_) co_return co_await Conn::WriteGathered(buffers);
  if (closed_ || !handshakeDone_) {
    if (error_code ec = co_await ready()) co_return IoResult{ec, 0};
  }
  writing_ = true;
  IoResult r = co_await tls_->WriteGathered(buffers);
  writing_ = false;
  co_return r;
}

util::Error LoggedConn::CloseRead() {
  error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_receive, ec);
  if (ec) return util::Error(ec.message());
  return {};
}

asio::any_io_executor LoggedConn::GetExecutor() const {
  std::lock_guard lock(executorMu_);
  return executor_;
}

// The first of Close and Abort decides how the connection ends (the later
// one would find it closed), so a later call stops here, without a trip to
// the connection's executor: a join and its owner close each leg several
// times.
void LoggedConn::Close() {
  if (!ending_.exchange(true, std::memory_order_acq_rel)) onOwnExecutor(&LoggedConn::closeNow);
}

void LoggedConn::Abort() {
  if (!ending_.exchange(true, std::memory_order_acq_rel)) onOwnExecutor(&LoggedConn::abortNow);
}

void LoggedConn::onOwnExecutor(void (LoggedConn::*f)()) {
  auto self = weak_from_this().lock();
  if (!self) {  // not shared, so nobody else can be using it
    (this->*f)();
    return;
  }
  asio::any_io_executor at = GetExecutor();
  asio::dispatch(at, [self = std::move(self), at, f] {
    // MoveTo runs only on the current executor, so once here the
    // connection either is still here, and stays while f runs, or has
    // left, and f follows it.
    if (self->GetExecutor() != at) {
      self->onOwnExecutor(f);
      return;
    }
    ((*self).*f)();
  });
}

void LoggedConn::abortNow() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  closeSocket();
}

void LoggedConn::closeNow() {
  if (closed_) return;
  closed_ = true;
  // The close alert goes out only over a finished handshake, and not in the
  // middle of another write's records.
  bool alert = !writing_ && (outerDone_ || innerDone_) && !weak_from_this().expired();
  if (alert) {
    asio::co_spawn(executor_, sendCloseAlerts(), asio::detached);
  } else {
    closeSocket();
  }
}

asio::awaitable<void> LoggedConn::sendCloseAlerts() {
  auto self = shared_from_this();
  asio::steady_timer bound(executor_, kCloseAlertTimeout);
  bound.async_wait([self](error_code ec) {
    if (!ec) self->socket_.cancel();
  });
  if (nested_ && innerDone_) co_await nested_->SendCloseAlert();
  if (tls_ && outerDone_) co_await tls_->SendCloseAlert();
  bound.cancel();
  closeSocket();
}

void LoggedConn::closeSocket() {
  if (!socket_.is_open()) return;
  error_code ec;
  socket_.close(ec);
  if (!ec) Debug("Closing");
}

}  // namespace holvo::conn
