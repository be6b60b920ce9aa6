// Shared pieces of the connection tests: loopback servers and a round
// trip over a connection.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <string>

#include "conn/dial.h"
#include "conn/logged_conn.h"
#include "support/run_async.h"

namespace holvo::conn::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

inline tcp::acceptor Listen(asio::io_context& ioc) {
  return tcp::acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

inline std::string AddrOf(const tcp::acceptor& acceptor) {
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

// Serves every accepted connection with NewServerConn (TLS when a context
// is given) and echoes what it reads. Remembers how the last connection's
// reading ended.
struct EchoServer : std::enable_shared_from_this<EchoServer> {
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  boost::system::error_code lastReadError;
  int served = 0;

  EchoServer(asio::io_context& ioc, std::shared_ptr<asio::ssl::context> context)
      : acceptor(Listen(ioc)), tls(std::move(context)) {}

  std::string Addr() const { return AddrOf(acceptor); }
  unsigned short Port() const { return acceptor.local_endpoint().port(); }

  void Start() { asio::co_spawn(acceptor.get_executor(), acceptLoop(shared_from_this()), asio::detached); }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<EchoServer> self) {
    for (;;) {
      auto [ec, socket] =
          co_await self->acceptor.async_accept(asio::make_strand(self->acceptor.get_executor()), kUseTuple);
      if (ec) co_return;
      auto conn = NewServerConn(std::move(socket), "srv", self->tls);
      asio::co_spawn(conn->GetExecutor(), echo(self, conn), asio::detached);
    }
  }

  static asio::awaitable<void> echo(std::shared_ptr<EchoServer> self, LoggedConnPtr conn) {
    ++self->served;
    char buffer[4096];
    for (;;) {
      auto r = co_await conn->Read(asio::buffer(buffer));
      if (r.ec) {
        self->lastReadError = r.ec;
        break;
      }
      auto w = co_await conn->Write(asio::buffer(buffer, r.n));
      if (w.ec) break;
    }
    conn->Close();
  }
};

inline std::shared_ptr<EchoServer> StartEchoServer(asio::io_context& ioc,
                                                   std::shared_ptr<asio::ssl::context> tls = nullptr) {
  auto server = std::make_shared<EchoServer>(ioc, std::move(tls));
  server->Start();
  return server;
}

// Writes text and reads the same number of bytes back; returns what came
// back, or the error's message after "error: ".
inline asio::awaitable<std::string> RoundTrip(Conn& conn, std::string text) {
  auto w = co_await conn.Write(asio::buffer(text));
  if (w.ec) co_return "error: " + w.ec.message();
  std::string got;
  char buffer[256];
  while (got.size() < text.size()) {
    auto r = co_await conn.Read(asio::buffer(buffer));
    if (r.ec) co_return "error: " + r.ec.message();
    got.append(buffer, r.n);
  }
  co_return got;
}

}  // namespace holvo::conn::testing
