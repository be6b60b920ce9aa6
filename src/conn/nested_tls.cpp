/*
 * Runs one TLS session through another. Asio's TLS stream encrypts and decrypts the inner layer
 * and calls an adapter for its transport; the adapter turns each of those calls into a coroutine
 * on the outer layer, spawned on the connection's executor. Results travel back as an error code
 * and a byte count. The adapter keeps a bare pointer to the outer layer, so that layer must still
 * exist while an operation runs.
 */
#include "conn/nested_tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "conn/socket_tls.h"
#include "conn/tls_peer.h"

namespace holvo::conn {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Errors come back as values to unpack instead of being thrown.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The outer layer as the stream under asio's TLS stream.
struct OuterLayer {
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = OuterLayer;

  SocketTls* outer;
  executor_type executor;

  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  executor_type get_executor() const { return executor; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return run(outer->ReadSome(first<asio::mutable_buffer>(buffers)), std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return run(outer->WriteSome(first<asio::const_buffer>(buffers)), std::forward<Token>(token));
  }

 private:
  // Takes just the first buffer, so the sequence must not be empty. A short transfer is allowed
  // for the "some" operations; the caller issues another for the rest.
  template <class Buffer, class Buffers>
  static Buffer first(const Buffers& buffers) {
    return Buffer(*asio::buffer_sequence_begin(buffers));
  }
  template <class Token>
  auto run(asio::awaitable<IoResult> op, Token&& token) {
    // The executor is copied and op is passed as an argument, so a token that defers the start
    // still has all it needs.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [executor = executor](auto handler, asio::awaitable<IoResult> op) {
          asio::co_spawn(executor, std::move(op),
                         [handler = std::move(handler)](std::exception_ptr, IoResult r) mutable {
                           std::move(handler)(r.ec, r.n);
                         });
        },
        token, std::move(op));
  }
};

}  // namespace

struct NestedTls::Stream {
  asio::ssl::stream<OuterLayer> tls;
};

NestedTls::NestedTls(SocketTls& outer, asio::any_io_executor executor, asio::ssl::context& context)
    : stream_(new Stream{asio::ssl::stream<OuterLayer>(OuterLayer{&outer, std::move(executor)}, context)}) {}

// Defined here because unique_ptr needs the complete Stream to delete it.
NestedTls::~NestedTls() = default;

SSL* NestedTls::native() const { return stream_->tls.native_handle(); }

asio::awaitable<error_code> NestedTls::Handshake(asio::ssl::stream_base::handshake_type role) {
  auto [failed] = co_await stream_->tls.async_handshake(role, kUseTuple);
  co_return ExplainHandshakeError(failed, native());
}

asio::awaitable<IoResult> NestedTls::ReadSome(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await stream_->tls.async_read_some(buffer, kUseTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> NestedTls::Write(asio::const_buffer buffer) {
  // Repeats partial writes until the whole buffer is taken or one fails; n then counts what went
  // before the failure.
  auto [ec, n] = co_await asio::async_write(stream_->tls, buffer, kUseTuple);
  co_return IoResult{ec, n};
}

bool NestedTls::HasPending() const {
  SSL* inner = native();
  // The read BIO holds ciphertext that asio has already taken from the outer layer. Such bytes no
  // longer make the socket readable, so a check of the SSL object alone would miss them.
  return SSL_has_pending(inner) == 1 || BIO_ctrl_pending(SSL_get_rbio(inner)) > 0;
}

// Counts plaintext ready in this layer, so it can be 0 while HasPending is true for an undecrypted
// record.
std::size_t NestedTls::Decrypted() const {
  int n = SSL_pending(native());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

asio::awaitable<void> NestedTls::SendCloseAlert() {
  // Marking the peer's alert as received makes the shutdown send ours and
  // finish without waiting for an answer.
  SSL_set_shutdown(native(), SSL_RECEIVED_SHUTDOWN);
  // The outcome is dropped: a failed alert neither throws nor reaches the caller.
  co_await stream_->tls.async_shutdown(kUseTuple);
}

}  // namespace holvo::conn
