// Shared pieces of the connection tests: running a test body as a
// coroutine on a strand of a private io_context, and loopback servers.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "conn/dial.h"
#include "conn/logged_conn.h"

namespace holvo::conn::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

// gtest's ASSERT_* cannot leave a coroutine; these can.
#define CO_ASSERT_TRUE(cond)            \
  do {                                  \
    bool ok_ = static_cast<bool>(cond); \
    EXPECT_TRUE(ok_) << #cond;          \
    if (!ok_) co_return;                \
  } while (0)
#define CO_ASSERT_NO_ERR(err)         \
  do {                                \
    auto e_ = (err);                  \
    EXPECT_FALSE(e_) << e_.Message(); \
    if (e_) co_return;                \
  } while (0)

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A safety net only: a broken test fails instead of hanging.
constexpr auto kTestBound = std::chrono::seconds(20);

// Runs body() on a strand of ioc until it finishes (then stops ioc, so that
// servers still waiting to accept do not hold the test).
template <class F>
void RunTest(asio::io_context& ioc, F body) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(ioc), body(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    ioc.stop();
  });
  ioc.run_for(kTestBound);
  ASSERT_TRUE(done) << "test coroutine did not finish";
  if (failure) std::rethrow_exception(failure);
}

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
