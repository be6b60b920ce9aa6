// SocketTls: a TLS layer that works on the socket itself. OpenSSL reads
// and writes the non-blocking socket through a SocketBio, and the layer
// waits for the socket's readiness whenever OpenSSL asks, so an idle
// stream holds no buffers of its own (OpenSSL gives its record buffers
// back while idle) and every byte is copied once each way.
//
// Used on the executor of the socket only, one read and one write at a
// time, as a connection is.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "conn/conn.h"
#include "conn/socket_bio.h"

namespace holvo::conn {

class SocketTls {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // socket: the connection's socket, which may be replaced in place by a
  // move to another loop; closed: the owner's flag, once set a wait for
  // the socket ends the operation with operation_aborted.
  SocketTls(SSL_CTX* context, Socket& socket, const bool& closed);
  SocketTls(const SocketTls&) = delete;
  SocketTls& operator=(const SocketTls&) = delete;

  SSL* native() const { return ssl_.get(); }

  boost::asio::awaitable<boost::system::error_code> Handshake();
  // At least one byte, then whatever more was already decrypted or is
  // already in the layer's buffer, up to the buffer's size.
  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buffer);
  // Whole records of the buffer, sent in one call.
  boost::asio::awaitable<IoResult> WriteSome(boost::asio::const_buffer buffer);
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buffer);
  // Every byte of the buffers, in order, in full records: pieces shorter
  // than a record are staged together, longer ones encrypted from where
  // they lie. The buffers are read before the first byte is sent.
  boost::asio::awaitable<IoResult> WriteGathered(std::span<const boost::asio::const_buffer> buffers);
  // Processes whatever records came (tickets, alerts) and returns once
  // application data is there, without taking it.
  boost::asio::awaitable<boost::system::error_code> WaitReadable();
  // Decrypted or still encrypted bytes wait in the layer.
  bool HasPending() const;
  // Sends the close alert without waiting for the peer's; a wait for the
  // socket here ends when the socket is cancelled.
  boost::asio::awaitable<void> SendCloseAlert();

 private:
  enum class Want { kRead, kWrite };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  template <class Call>
  boost::asio::awaitable<std::pair<std::size_t, boost::system::error_code>> call(Call call);
  boost::asio::awaitable<boost::system::error_code> waitFor(Want want);
  boost::system::error_code failure(int ret, std::optional<Want>& want);
  boost::asio::awaitable<boost::system::error_code> sendPending();
  // Encrypts all of data into the gathered records.
  boost::asio::awaitable<boost::system::error_code> encrypt(const char* data, std::size_t size);

  Socket& socket_;
  const bool& closed_;
  SocketBio bio_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace holvo::conn
