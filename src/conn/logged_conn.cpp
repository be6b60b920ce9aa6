#include "conn/logged_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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

}  // namespace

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

void LoggedConn::StartTLS(const TlsConfig& config) {
  role_ = ssl::stream_base::client;
  if (!tls_) {
    outerContext_ = config.context;
    tls_.emplace(socket_, *outerContext_);
    configureClient(tls_->native_handle(), config, outerSlot_);
  } else if (nested_) {
    handshakeError_ = asio::error::operation_not_supported;
  } else {
    innerContext_ = config.context;
    nested_.emplace(*tls_, *innerContext_);
    configureClient(nested_->native_handle(), config, innerSlot_);
  }
  handshakeDone_ = false;
  if (!handshakeWait_) {
    handshakeWait_.emplace(socket_.get_executor(), asio::steady_timer::time_point::max());
  }
}

void LoggedConn::startServerTLS(std::shared_ptr<asio::ssl::context> context) {
  role_ = ssl::stream_base::server;
  outerContext_ = std::move(context);
  tls_.emplace(socket_, *outerContext_);
  handshakeDone_ = false;
  handshakeWait_.emplace(socket_.get_executor(), asio::steady_timer::time_point::max());
}

bool LoggedConn::TlsSessionReused() const {
  if (nested_) return SSL_session_reused(const_cast<NestedTlsStream&>(*nested_).native_handle()) == 1;
  if (tls_) return SSL_session_reused(const_cast<TlsStream&>(*tls_).native_handle()) == 1;
  return false;
}

template <class Stream>
asio::awaitable<error_code> LoggedConn::handshakeLayer(Stream& stream, SSL* ssl) {
  auto [ec] = co_await stream.async_handshake(role_, kUseTuple);
  co_return explainHandshakeError(ec, ssl);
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
    ec = co_await handshakeLayer(*tls_, tls_->native_handle());
    outerDone_ = !ec;
  }
  if (!ec && nested_ && !innerDone_) {
    ec = co_await handshakeLayer(*nested_, nested_->native_handle());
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
  std::tuple<error_code, std::size_t> r;
  if (nested_) {
    r = co_await nested_->async_read_some(buffer, kUseTuple);
  } else if (tls_) {
    r = co_await tls_->async_read_some(buffer, kUseTuple);
  } else {
    r = co_await socket_.async_read_some(buffer, kUseTuple);
  }
  reading_ = false;
  co_return IoResult{std::get<0>(r), std::get<1>(r)};
}

// Whether a read now would find bytes without waiting: decrypted or still
// encrypted bytes held by OpenSSL, or bytes in the socket. A hint only:
// the TLS stream's own input buffer is not visible from here.
bool LoggedConn::moreWaiting() {
  for (SSL* ssl : {nested_ ? nested_->native_handle() : nullptr, tls_ ? tls_->native_handle() : nullptr}) {
    if (ssl && (SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0)) return true;
  }
  error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

asio::awaitable<IoResult> LoggedConn::Read(asio::mutable_buffer buffer) {
  if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
  if (!handshakeDone_) {
    if (error_code ec = co_await handshake()) co_return IoResult{ec, 0};
  }
  IoResult r;
  if (peeked_ && buffer.size() > 0) {
    // The byte read ahead comes first; the rest of its record, if any, is
    // already decrypted and waits in OpenSSL.
    peeked_ = false;
    *static_cast<char*>(buffer.data()) = peekByte_;
    r.n = 1;
    SSL* ssl = nested_ ? nested_->native_handle() : tls_->native_handle();
    if (buffer.size() > 1 && SSL_pending(ssl) > 0) {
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
    if (error_code ec = co_await handshake()) co_return ec;
  }
  if (peeked_) co_return error_code();
  reading_ = true;
  std::tuple<error_code> r;
  if (nested_ || tls_) {
    IoResult one = co_await readSome(asio::buffer(&peekByte_, 1));
    peeked_ = one.n == 1;
    std::get<0>(r) = one.ec;
  } else {
    r = co_await socket_.async_wait(Socket::wait_read, kUseTuple);
  }
  reading_ = false;
  co_return std::get<0>(r);
}

asio::awaitable<IoResult> LoggedConn::Write(asio::const_buffer buffer) {
  if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
  if (!handshakeDone_) {
    if (error_code ec = co_await handshake()) co_return IoResult{ec, 0};
  }
  writing_ = true;
  std::tuple<error_code, std::size_t> r;
  if (nested_) {
    r = co_await asio::async_write(*nested_, buffer, kUseTuple);
  } else if (tls_) {
    r = co_await asio::async_write(*tls_, buffer, kUseTuple);
  } else {
    r = co_await asio::async_write(socket_, buffer, kUseTuple);
  }
  writing_ = false;
  co_return IoResult{std::get<0>(r), std::get<1>(r)};
}

util::Error LoggedConn::CloseRead() {
  error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_receive, ec);
  if (ec) return util::Error(ec.message());
  return {};
}

void LoggedConn::Close() {
  auto self = weak_from_this().lock();
  if (!self) {  // not shared, so nobody else can be using it
    closeNow();
    return;
  }
  asio::dispatch(executor_, [self = std::move(self)] { self->closeNow(); });
}

void LoggedConn::closeNow() {
  if (closed_) return;
  closed_ = true;
  // The close alert goes out only over a finished handshake, and not in the
  // middle of another write's records.
  bool alert = !writing_ && (outerDone_ || innerDone_) && !weak_from_this().expired();
  if (alert) {
    asio::co_spawn(socket_.get_executor(), sendCloseAlerts(), asio::detached);
  } else {
    closeSocket();
  }
}

asio::awaitable<void> LoggedConn::sendCloseAlerts() {
  auto self = shared_from_this();
  asio::steady_timer bound(socket_.get_executor(), kCloseAlertTimeout);
  bound.async_wait([self](error_code ec) {
    if (!ec) self->socket_.cancel();
  });
  // Marking the peer's alert as received makes the shutdown send ours and
  // finish without waiting for an answer, as a plain close would.
  if (nested_ && innerDone_) {
    SSL_set_shutdown(nested_->native_handle(), SSL_RECEIVED_SHUTDOWN);
    co_await nested_->async_shutdown(kUseTuple);
  }
  if (tls_ && outerDone_) {
    SSL_set_shutdown(tls_->native_handle(), SSL_RECEIVED_SHUTDOWN);
    co_await tls_->async_shutdown(kUseTuple);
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
