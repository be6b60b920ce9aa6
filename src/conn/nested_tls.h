// NestedTls: a TLS layer inside another one, for a tunnel through an https
// proxy. Asio's TLS stream drives the inner layer over the outer one, which
// works on the socket (SocketTls). Used on the connection's executor only;
// a connection under two layers never moves to another one.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <cstddef>
#include <memory>

#include "conn/conn.h"

namespace holvo::conn {

class SocketTls;

class NestedTls {
 public:
  // outer must outlive this layer.
  NestedTls(SocketTls& outer, boost::asio::any_io_executor executor, boost::asio::ssl::context& context);
  ~NestedTls();
  NestedTls(const NestedTls&) = delete;
  NestedTls& operator=(const NestedTls&) = delete;

  SSL* native() const;

  boost::asio::awaitable<boost::system::error_code> Handshake(
      boost::asio::ssl::stream_base::handshake_type role);
  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buffer);
  // Decrypted bytes of this layer, or records of it that wait below it.
  bool HasPending() const;
  // Decrypted bytes that a read takes without waiting.
  std::size_t Decrypted() const;
  // Sends this layer's close alert without waiting for the peer's.
  boost::asio::awaitable<void> SendCloseAlert();

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace holvo::conn
