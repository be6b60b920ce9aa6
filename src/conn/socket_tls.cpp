#include "conn/socket_tls.h"

#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <string>

#include "conn/tls_peer.h"

namespace holvo::conn {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// Read-ahead buffer: about three full records, and under 64 KiB: freeing a
// block of 64 KiB or more, as happens whenever an idle connection gives its
// buffers back, makes the allocator consolidate its free lists.
constexpr std::size_t kReadAhead = 3 * (16 * 1024 + 256);

// A record carries at most 16 KiB of plaintext and adds its header, its
// content type and its tag (TLS 1.3: 5 + 1 + 16 bytes; TLS 1.2 a little
// less), rounded up.
constexpr std::size_t kMaxRecordPlaintext = 16 * 1024;
constexpr std::size_t kRecordOverhead = 32;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

SocketTls::SocketTls(SSL_CTX* context, Socket& socket, const bool& closed)
    : socket_(socket), closed_(closed), ssl_(SSL_new(context)) {
  error_code ignored;
  socket_.native_non_blocking(true, ignored);  // OpenSSL reads and writes it directly
  bio_.fd = socket_.native_handle();
  BIO* bio = NewSocketBio(bio_);
  SSL_set_bio(ssl_.get(), bio, bio);
  // Writes may return after whole records; a retried write may come from
  // another address (the caller's buffer moves on between tries).
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
  // Read what the socket holds in one call rather than a record header and
  // then its body; the buffer is given back while idle.
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_default_read_buffer_len(ssl_.get(), kReadAhead);
}

// What OpenSSL's failed call asks for: a wait for the socket (want is set)
// or the error that ends the operation.
error_code SocketTls::failure(int ret, std::optional<Want>& want) {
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

asio::awaitable<error_code> SocketTls::waitFor(Want want) {
  auto [ec] =
      co_await socket_.async_wait(want == Want::kRead ? Socket::wait_read : Socket::wait_write, kUseTuple);
  if (!ec && closed_) ec = asio::error::operation_aborted;
  co_return ec;
}

// Runs one OpenSSL call (it returns what SSL_*_ex returns and stores the
// count) until it succeeds or fails, waiting for the socket whenever
// OpenSSL asks.
template <class Call>
asio::awaitable<std::pair<std::size_t, error_code>> SocketTls::call(Call call) {
  for (;;) {
    std::size_t n = 0;
    bio_.lastErrno = 0;
    ERR_clear_error();
    int ret = call(n);
    if (ret > 0) co_return std::pair{n, error_code()};
    std::optional<Want> want;
    error_code ec = failure(ret, want);
    if (!want) co_return std::pair{std::size_t{0}, ec};
    // Nothing to read for now: the record buffers go back while the
    // connection waits (OpenSSL keeps its read-ahead buffer otherwise).
    if (*want == Want::kRead && SSL_has_pending(ssl_.get()) == 0) SSL_free_buffers(ssl_.get());
    ec = co_await waitFor(*want);
    if (ec) co_return std::pair{std::size_t{0}, ec};
  }
}

asio::awaitable<error_code> SocketTls::Handshake() {
  auto [n, failed] = co_await call([&](std::size_t&) { return SSL_do_handshake(ssl_.get()); });
  (void)n;
  co_return ExplainHandshakeError(failed, ssl_.get());
}

// A burst of records goes out as one write on the other leg.
asio::awaitable<IoResult> SocketTls::ReadSome(asio::mutable_buffer buffer) {
  auto* out = static_cast<char*>(buffer.data());
  std::size_t size = buffer.size();
  auto [n, ec] = co_await call([&](std::size_t& got) { return SSL_read_ex(ssl_.get(), out, size, &got); });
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

// A failed send fails the write, whatever OpenSSL counted.
asio::awaitable<IoResult> SocketTls::WriteSome(asio::const_buffer buffer) {
  for (;;) {
    // Partial writes are on: each call encrypts one record.
    std::size_t put = 0;
    int ret = 1;
    bio_.lastErrno = 0;
    ERR_clear_error();
    bio_.gathering = true;
    // Room for all of this write's records at once: a buffer that grew as
    // they came would copy the ones gathered so far at each step.
    std::size_t records = buffer.size() / kMaxRecordPlaintext + 1;
    bio_.pending.reserve(bio_.pending.size() + buffer.size() + records * kRecordOverhead);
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
    error_code ec = failure(ret, want);
    if (!want) co_return IoResult{ec, 0};
    ec = co_await waitFor(*want);
    if (ec) co_return IoResult{ec, 0};
  }
}

// Sends the gathered records, and any that queue behind them meanwhile.
asio::awaitable<error_code> SocketTls::sendPending() {
  while (bio_.pendingSent < bio_.pending.size()) {
    ssize_t n =
        SendSome(bio_.fd, bio_.pending.data() + bio_.pendingSent, bio_.pending.size() - bio_.pendingSent);
    if (n >= 0) {
      bio_.pendingSent += static_cast<std::size_t>(n);
      continue;
    }
    if (!WouldBlock(errno)) co_return error_code(errno, boost::system::system_category());
    error_code ec = co_await waitFor(Want::kWrite);
    if (ec) co_return ec;
  }
  std::string().swap(bio_.pending);  // an idle connection keeps no buffer
  bio_.pendingSent = 0;
  co_return error_code();
}

asio::awaitable<IoResult> SocketTls::Write(asio::const_buffer buffer) {
  IoResult total;
  while (buffer.size() > 0) {
    IoResult w = co_await WriteSome(buffer);
    total.n += w.n;
    buffer += w.n;
    if (w.ec) {
      total.ec = w.ec;
      break;
    }
  }
  co_return total;
}

asio::awaitable<IoResult> SocketTls::WriteGathered(std::span<const asio::const_buffer> buffers) {
  // One piece needs no staging: small writes stay as cheap as a Write.
  if (buffers.size() == 1) co_return co_await Write(buffers.front());
  std::size_t total = 0;
  for (const auto& b : buffers) total += b.size();
  std::size_t records = total / kMaxRecordPlaintext + buffers.size() + 1;
  bio_.pending.reserve(bio_.pending.size() + total + records * kRecordOverhead);
  bio_.gathering = true;
  // A record per small piece would cost a tag, a header and a cipher call
  // each: they wait here until a record is full.
  std::string staged;
  error_code ec;
  for (const auto& b : buffers) {
    const auto* data = static_cast<const char*>(b.data());
    std::size_t left = b.size();
    while (left > 0 && !ec) {
      if (!staged.empty() || left < kMaxRecordPlaintext) {
        if (staged.empty()) staged.reserve(kMaxRecordPlaintext);
        std::size_t take = std::min(left, kMaxRecordPlaintext - staged.size());
        staged.append(data, take);
        data += take;
        left -= take;
        if (staged.size() == kMaxRecordPlaintext) {
          ec = co_await encrypt(staged.data(), staged.size());
          staged.clear();
        }
        continue;
      }
      std::size_t whole = left - left % kMaxRecordPlaintext;
      ec = co_await encrypt(data, whole);
      data += whole;
      left -= whole;
    }
    if (ec) break;
  }
  if (!ec && !staged.empty()) ec = co_await encrypt(staged.data(), staged.size());
  bio_.gathering = false;
  error_code unsent = co_await sendPending();
  if (ec || unsent) co_return IoResult{ec ? ec : unsent, 0};
  co_return IoResult{{}, total};
}

asio::awaitable<error_code> SocketTls::encrypt(const char* data, std::size_t size) {
  std::size_t put = 0;
  while (put < size) {
    std::size_t n = 0;
    bio_.lastErrno = 0;
    ERR_clear_error();
    int ret = SSL_write_ex(ssl_.get(), data + put, size - put, &n);
    put += n;
    if (ret > 0) continue;
    std::optional<Want> want;
    error_code ec = failure(ret, want);
    if (!want) co_return ec;
    // Records gathered so far leave first, in order.
    bio_.gathering = false;
    if (error_code unsent = co_await sendPending()) co_return unsent;
    ec = co_await waitFor(*want);
    bio_.gathering = true;
    if (ec) co_return ec;
  }
  ERR_clear_error();
  co_return error_code();
}

asio::awaitable<error_code> SocketTls::WaitReadable() {
  char byte = 0;
  auto [n, failed] = co_await call([&](std::size_t& got) { return SSL_peek_ex(ssl_.get(), &byte, 1, &got); });
  (void)n;
  co_return failed;
}

bool SocketTls::HasPending() const { return SSL_has_pending(ssl_.get()) == 1; }

asio::awaitable<void> SocketTls::SendCloseAlert() {
  // Marking the peer's alert as received makes the shutdown send ours and
  // finish without waiting for an answer, as a plain close would.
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

}  // namespace holvo::conn
