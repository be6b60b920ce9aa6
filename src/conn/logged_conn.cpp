#include "conn/logged_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>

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

class VerifyCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "holvo.tls.verify"; }
  std::string message(int value) const override {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(value);
  }
};

// A failed handshake whose cause was the peer's certificate reports why the
// certificate was refused instead of OpenSSL's generic text.
error_code explainHandshakeError(error_code ec, SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  if (ec && verify != X509_V_OK) return error_code(static_cast<int>(verify), TlsVerifyCategory());
  return ec;
}

// Read-ahead buffer of the first TLS layer: about three full records, and
// under 64 KiB: freeing a block of 64 KiB or more, as happens whenever an
// idle connection gives its buffers back, makes the allocator consolidate
// its free lists.
constexpr std::size_t kReadAhead = 3 * (16 * 1024 + 256);

// The first TLS layer's BIO: send and recv on the connection's socket.
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// socket the peer has closed; send with MSG_NOSIGNAL does not.
LoggedConn::SocketBio& bioState(BIO* bio) { return *static_cast<LoggedConn::SocketBio*>(BIO_get_data(bio)); }

// One send, retried when a signal interrupts it.
ssize_t sendSome(int fd, const char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto& state = bioState(bio);
  BIO_clear_retry_flags(bio);
  if (state.gathering || !state.pending.empty()) {
    state.pending.append(data, size);
    *written = size;
    return 1;
  }
  ssize_t n = sendSome(state.fd, data, size);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (wouldBlock(errno)) {
    BIO_set_retry_write(bio);
  } else {
    state.lastErrno = errno;
  }
  return 0;
}

int bioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto& state = bioState(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(state.fd, data, size, 0);
    if (n > 0) {
      *read = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      state.eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) {
      BIO_set_retry_read(bio);
    } else {
      state.lastErrno = errno;
    }
    return 0;
  }
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return bioState(bio).eof ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "holvo socket");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

}  // namespace

// The first TLS layer as the stream under the second one (a tunnel through
// an https proxy): asio's TLS stream drives the second layer over it.
struct LoggedConn::OuterLayer {
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = OuterLayer;

  LoggedConn* conn;

  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  executor_type get_executor() const { return conn->executor_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return run(conn->outerRead(first<asio::mutable_buffer>(buffers)), std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return run(conn->outerWriteSome(first<asio::const_buffer>(buffers)), std::forward<Token>(token));
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer first(const Buffers& buffers) {
    return Buffer(*asio::buffer_sequence_begin(buffers));
  }
  template <class Token>
  auto run(asio::awaitable<IoResult> op, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [executor = conn->executor_](auto handler, asio::awaitable<IoResult> op) {
          asio::co_spawn(executor, std::move(op),
                         [handler = std::move(handler)](std::exception_ptr, IoResult r) mutable {
                           std::move(handler)(r.ec, r.n);
                         });
        },
        token, std::move(op));
  }
};

const boost::system::error_category& TlsVerifyCategory() {
  static const VerifyCategory category;
  return category;
}

std::string EndpointString(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return util::Sprintf("[%s]:%d", endpoint.address().to_string(), endpoint.port());
  }
  return util::Sprintf("%s:%d", endpoint.address().to_string(), endpoint.port());
}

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

std::string LoggedConn::Id() const { return util::Sprintf("%s:%x", typ_, id_); }

void LoggedConn::SetType(std::string type) {
  std::string oldId = Id();
  typ_ = std::move(type);
  logger_.ClearLogPrefixes();
  logger_.AddLogPrefix(Id());
  Info("Renamed connection %s", oldId);
}

void LoggedConn::configureClient(SSL* ssl, const TlsConfig& config, TlsSessionSlot& slot) {
  const std::string& name = config.serverName.empty() ? dialledHost_ : config.serverName;
  if (name.empty()) {
    // Without a name the certificate could not be checked: refuse.
    handshakeError_ = error_code(X509_V_ERR_HOSTNAME_MISMATCH, TlsVerifyCategory());
    return;
  }
  // An IP literal is checked against the certificate's IP addresses and is
  // never sent as SNI; a DNS name is sent and checked against its names.
  error_code notIp;
  asio::ip::make_address(name, notIp);
  if (!notIp) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (config.sessions) {
    slot.cache = config.sessions;
    slot.key = name;
    setSessionSlot(ssl, &slot);
    if (SSL_SESSION* session = slot.cache->get(name)) {
      SSL_set_session(ssl, session);
      SSL_SESSION_free(session);
    }
  }
}

void LoggedConn::startTlsLayer(SSL_CTX* context) {
  ssl_.reset(SSL_new(context));
  error_code ignored;
  socket_.native_non_blocking(true, ignored);  // OpenSSL reads and writes it directly
  bio_.fd = socket_.native_handle();
  BIO* bio = BIO_new(socketBioMethod());
  BIO_set_data(bio, &bio_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);
  // Writes may return after whole records; a retried write may come from
  // another address (the caller's buffer moves on between tries).
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
  // Read what the socket holds in one call rather than a record header and
  // then its body; the buffer is given back while idle.
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_default_read_buffer_len(ssl_.get(), kReadAhead);
  handshakeDone_ = false;
  if (!handshakeWait_) handshakeWait_.emplace(executor_, asio::steady_timer::time_point::max());
}

void LoggedConn::StartTLS(const TlsConfig& config) {
  role_ = ssl::stream_base::client;
  if (!ssl_) {
    outerContext_ = config.context;
    startTlsLayer(outerContext_->native_handle());
    SSL_set_connect_state(ssl_.get());
    configureClient(ssl_.get(), config, outerSlot_);
  } else if (nested_) {
    handshakeError_ = asio::error::operation_not_supported;
  } else {
    innerContext_ = config.context;
    nested_ = std::make_unique<NestedTlsStream>(OuterLayer{this}, *innerContext_);
    configureClient(nested_->native_handle(), config, innerSlot_);
    handshakeDone_ = false;
  }
}

void LoggedConn::startServerTLS(std::shared_ptr<asio::ssl::context> context) {
  role_ = ssl::stream_base::server;
  outerContext_ = std::move(context);
  startTlsLayer(outerContext_->native_handle());
  SSL_set_accept_state(ssl_.get());
}

bool LoggedConn::TlsSessionReused() const {
  if (nested_) return SSL_session_reused(nested_->native_handle()) == 1;
  if (ssl_) return SSL_session_reused(ssl_.get()) == 1;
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
  if (handshakeWait_) handshakeWait_.emplace(executor_, asio::steady_timer::time_point::max());
  return true;
}

// What OpenSSL's failed call asks for: a wait for the socket (want is set)
// or the error that ends the operation.
error_code LoggedConn::tlsFailure(int ret, std::optional<Want>& want) {
  switch (SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_WANT_READ:
      want = Want::kRead;
      return {};
    case SSL_ERROR_WANT_WRITE:
      want = Want::kWrite;
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (unsigned long queued = ERR_get_error()) {
        ERR_clear_error();
        return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
      }
      if (bio_.lastErrno != 0) return error_code(bio_.lastErrno, boost::system::system_category());
      return ssl::error::stream_truncated;
    default: {
      unsigned long queued = ERR_get_error();
      ERR_clear_error();
      // The peer went away without a close alert.
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return ssl::error::stream_truncated;
      if (queued == 0) return ssl::error::stream_truncated;
      return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
    }
  }
}

asio::awaitable<error_code> LoggedConn::waitFor(Want want) {
  auto [ec] =
      co_await socket_.async_wait(want == Want::kRead ? Socket::wait_read : Socket::wait_write, kUseTuple);
  if (!ec && closed_) ec = asio::error::operation_aborted;
  co_return ec;
}

// Runs one call of the first TLS layer (it returns what SSL_*_ex returns
// and stores the count) until it succeeds or fails, waiting for the socket
// whenever OpenSSL asks.
template <class Call>
asio::awaitable<std::pair<std::size_t, error_code>> LoggedConn::tlsCall(Call call) {
  for (;;) {
    std::size_t n = 0;
    bio_.lastErrno = 0;
    ERR_clear_error();
    int ret = call(n);
    if (ret > 0) co_return std::pair{n, error_code()};
    std::optional<Want> want;
    error_code ec = tlsFailure(ret, want);
    if (!want) co_return std::pair{std::size_t{0}, ec};
    // Nothing to read for now: the record buffers go back while the
    // connection waits (OpenSSL keeps its read-ahead buffer otherwise).
    if (*want == Want::kRead && SSL_has_pending(ssl_.get()) == 0) SSL_free_buffers(ssl_.get());
    ec = co_await waitFor(*want);
    if (ec) co_return std::pair{std::size_t{0}, ec};
  }
}

// Reads what the first layer has: at least one byte, then whatever more
// was already decrypted or is already in its buffer, up to the buffer's
// size, so that a burst of records goes out as one write on the other leg.
asio::awaitable<IoResult> LoggedConn::outerRead(asio::mutable_buffer buffer) {
  auto* out = static_cast<char*>(buffer.data());
  std::size_t size = buffer.size();
  auto [n, ec] = co_await tlsCall([&](std::size_t& got) { return SSL_read_ex(ssl_.get(), out, size, &got); });
  if (ec) co_return IoResult{ec, 0};
  while (n < size && SSL_has_pending(ssl_.get()) == 1) {
    std::size_t more = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_.get(), out + n, size - n, &more) <= 0) {
      ERR_clear_error();  // the rest of a record is still on its way: the next read waits for it
      break;
    }
    n += more;
  }
  co_return IoResult{{}, n};
}

// Encrypts what it can of the buffer (whole records) and sends the records
// in one call. A failed send fails the write, whatever OpenSSL counted.
asio::awaitable<IoResult> LoggedConn::outerWriteSome(asio::const_buffer buffer) {
  for (;;) {
    // Partial writes are on: each call encrypts one record.
    std::size_t put = 0;
    int ret = 1;
    bio_.lastErrno = 0;
    ERR_clear_error();
    bio_.gathering = true;
    while (put < buffer.size() && ret > 0) {
      std::size_t n = 0;
      ret = SSL_write_ex(ssl_.get(), static_cast<const char*>(buffer.data()) + put, buffer.size() - put, &n);
      put += n;
    }
    bio_.gathering = false;
    error_code unsent = co_await sendPending();
    if (unsent) co_return IoResult{unsent, 0};
    if (put > 0) {
      ERR_clear_error();
      co_return IoResult{{}, put};
    }
    std::optional<Want> want;
    error_code ec = tlsFailure(ret, want);
    if (!want) co_return IoResult{ec, 0};
    ec = co_await waitFor(*want);
    if (ec) co_return IoResult{ec, 0};
  }
}

// Sends the gathered records, and any that queue behind them meanwhile.
asio::awaitable<error_code> LoggedConn::sendPending() {
  while (bio_.pendingSent < bio_.pending.size()) {
    ssize_t n = sendSome(bio_.fd, bio_.pending.data() + bio_.pendingSent, bio_.pending.size() - bio_.pendingSent);
    if (n >= 0) {
      bio_.pendingSent += static_cast<std::size_t>(n);
      continue;
    }
    if (!wouldBlock(errno)) co_return error_code(errno, boost::system::system_category());
    error_code ec = co_await waitFor(Want::kWrite);
    if (ec) co_return ec;
  }
  std::string().swap(bio_.pending);  // an idle connection keeps no buffer
  bio_.pendingSent = 0;
  co_return error_code();
}

asio::awaitable<IoResult> LoggedConn::outerWrite(asio::const_buffer buffer) {
  IoResult total;
  while (buffer.size() > 0) {
    IoResult w = co_await outerWriteSome(buffer);
    total.n += w.n;
    buffer += w.n;
    if (w.ec) {
      total.ec = w.ec;
      break;
    }
  }
  co_return total;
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
  if (ssl_ && !outerDone_) {
    auto [n, failed] = co_await tlsCall([&](std::size_t&) { return SSL_do_handshake(ssl_.get()); });
    (void)n;
    ec = explainHandshakeError(failed, ssl_.get());
    outerDone_ = !ec;
  }
  if (!ec && nested_ && !innerDone_) {
    auto [failed] = co_await nested_->async_handshake(role_, kUseTuple);
    ec = explainHandshakeError(failed, nested_->native_handle());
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
    auto [ec, n] = co_await nested_->async_read_some(buffer, kUseTuple);
    r = IoResult{ec, n};
  } else if (ssl_) {
    r = co_await outerRead(buffer);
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
  if (nested_) {
    SSL* inner = nested_->native_handle();
    if (SSL_has_pending(inner) == 1 || BIO_ctrl_pending(SSL_get_rbio(inner)) > 0) return true;
  }
  if (ssl_ && SSL_has_pending(ssl_.get()) == 1) return true;
  error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

asio::awaitable<IoResult> LoggedConn::Read(asio::mutable_buffer buffer) {
  if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
  if (!handshakeDone_) {
    error_code ec = co_await handshake();
    if (ec) co_return IoResult{ec, 0};
  }
  IoResult r;
  if (peeked_ && buffer.size() > 0) {
    // The byte read ahead comes first; the rest of its record, if any, is
    // already decrypted and waits in OpenSSL.
    peeked_ = false;
    *static_cast<char*>(buffer.data()) = peekByte_;
    r.n = 1;
    if (buffer.size() > 1 && SSL_pending(nested_->native_handle()) > 0) {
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
  if (closed_) co_return asio::error::operation_aborted;
  if (!handshakeDone_) {
    error_code ec = co_await handshake();
    if (ec) co_return ec;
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
  } else if (ssl_) {
    // Peeking processes whatever records came (tickets, alerts) and
    // returns once application data is there, without taking it.
    char byte = 0;
    auto [n, failed] =
        co_await tlsCall([&](std::size_t& got) { return SSL_peek_ex(ssl_.get(), &byte, 1, &got); });
    (void)n;
    ec = failed;
  } else {
    auto [failed] = co_await socket_.async_wait(Socket::wait_read, kUseTuple);
    ec = failed;
  }
  reading_ = false;
  co_return ec;
}

asio::awaitable<IoResult> LoggedConn::Write(asio::const_buffer buffer) {
  if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
  if (!handshakeDone_) {
    error_code ec = co_await handshake();
    if (ec) co_return IoResult{ec, 0};
  }
  writing_ = true;
  IoResult r;
  if (nested_) {
    auto [ec, n] = co_await asio::async_write(*nested_, buffer, kUseTuple);
    r = IoResult{ec, n};
  } else if (ssl_) {
    r = co_await outerWrite(buffer);
  } else {
    auto [ec, n] = co_await asio::async_write(socket_, buffer, kUseTuple);
    r = IoResult{ec, n};
  }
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

void LoggedConn::Close() { onOwnExecutor(&LoggedConn::closeNow); }

void LoggedConn::Abort() { onOwnExecutor(&LoggedConn::abortNow); }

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
  // Marking the peer's alert as received makes the shutdown send ours and
  // finish without waiting for an answer, as a plain close would.
  if (nested_ && innerDone_) {
    SSL_set_shutdown(nested_->native_handle(), SSL_RECEIVED_SHUTDOWN);
    co_await nested_->async_shutdown(kUseTuple);
  }
  if (ssl_ && outerDone_) {
    SSL_set_shutdown(ssl_.get(), SSL_RECEIVED_SHUTDOWN);
    for (;;) {
      ERR_clear_error();
      int ret = SSL_shutdown(ssl_.get());
      if (ret >= 0 || SSL_get_error(ssl_.get(), ret) != SSL_ERROR_WANT_WRITE) break;
      auto [ec] = co_await socket_.async_wait(Socket::wait_write, kUseTuple);
      if (ec) break;
    }
    ERR_clear_error();
  }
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
