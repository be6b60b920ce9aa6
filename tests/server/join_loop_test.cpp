/*
 * Checks that JoinLoop brings a visitor's connection and the one serving it onto one executor, and
 * reports which. The first test takes a real socket through the pool from a loop on another
 * thread, moves it, then sends bytes in both directions to show that it still works. The second
 * walks through the cases where the served side has to stay. Both compare executors before and
 * after, since the returned value alone would not prove that a connection moved.
 */
#include "server/join_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "conn/logged_conn.h"
#include "server/proxy_pool.h"
#include "support/mem_conn.h"
#include "support/run_async.h"

namespace holvo::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct CountingLink : ControlLink {
  // Atomic, so a call from whichever thread runs the pool's code is counted without a lock.
  void RequestProxy() override { ++requested; }
  void Close() override {}
  std::atomic<int> requested{0};
};

// A connected pair over loopback: the far end as a plain socket on ex, the
// near end as a LoggedConn on `at`.
struct SocketPair {
  tcp::socket far;
  conn::ConnPtr near;
};

// Connects before accepting, all in one coroutine: the listening socket's backlog completes the
// connection, so async_connect need not wait for async_accept. Port 0 lets the system choose a
// free port.
asio::awaitable<SocketPair> socketPair(asio::any_io_executor ex, asio::any_io_executor at) {
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket far(ex);
  co_await far.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  // Passing `at` binds the accepted socket to that executor from the start, whatever loop the
  // acceptor runs on.
  tcp::socket accepted = co_await acceptor.async_accept(at, asio::use_awaitable);
  co_return SocketPair{std::move(far), conn::NewServerConn(std::move(accepted), "pxy", nullptr)};
}

// A spare accepted on another loop moves to the visitor's: StartProxy and
// the join then need no other thread. The moved connection still carries
// bytes both ways.
TEST(JoinLoopTest, TheSpareMovesToTheVisitorsLoop) {
  asio::io_context acceptLoop(1);
  // Without the guard run() could return at once, as the loop has no work yet when the thread
  // starts.
  auto work = asio::make_work_guard(acceptLoop);
  std::thread acceptThread([&] { acceptLoop.run(); });
  test::RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    SocketPair spare = co_await socketPair(ex, asio::make_strand(acceptLoop));
    SocketPair visitor = co_await socketPair(ex, ex);

    ProxyPool pool(1, 8);
    pool.Attach(std::make_shared<CountingLink>());
    pool.Fill();  // asks for the one spare
    EXPECT_TRUE(pool.Put(spare.near));
    conn::ConnPtr taken = co_await pool.Take(std::chrono::seconds(5));
    // The pool hands back the very same object, so what is checked on `taken` below holds for
    // spare.near too.
    EXPECT_EQ(taken, spare.near);
    std::optional<asio::any_io_executor> loop = JoinLoop(visitor.near, taken);
    EXPECT_TRUE(loop && *loop == ex);
    EXPECT_TRUE(taken->GetExecutor() == ex);
    EXPECT_TRUE(visitor.near->GetExecutor() == ex);

    auto echo = [](conn::ConnPtr c) -> asio::awaitable<std::string> {
      EXPECT_FALSE((co_await c->Write(asio::buffer(std::string_view("start")))).ec);
      char in[16];
      conn::IoResult r = co_await c->Read(asio::buffer(in));
      co_return std::string(in, r.n);
    };
    using Result = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
    // Room for one result, so try_send succeeds even when the coroutine finishes before anyone is
    // receiving.
    Result result(ex, 1);
    // If the coroutine throws, `read` arrives empty: the receive below still ends and the
    // comparison with "head" fails. Waiting for that receive also keeps `result` alive until the
    // handler has used it.
    asio::co_spawn(taken->GetExecutor(), echo(taken), [&](std::exception_ptr, std::string read) {
      result.try_send(boost::system::error_code{}, std::move(read));
    });
    char got[5];
    co_await asio::async_read(spare.far, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(std::string_view(got, 5), "start");
    co_await asio::async_write(spare.far, asio::buffer(std::string_view("head")), asio::use_awaitable);
    auto [ec, read] = co_await result.async_receive(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(read, "head");
    taken->Close();
    visitor.near->Close();
  });
  // Only now may the loop run dry: run() returns once its remaining work is done, and the join
  // must come before the thread object is destroyed.
  work.reset();
  acceptThread.join();
}

// What moves when the served side cannot (a stream stays on its
// multiplexed connection's loop; a MemConn stands in for it), and when
// nothing needs to.
TEST(JoinLoopTest, WhatMovesWhere) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Two strands over the same executor compare unequal, so they serve as two loops without a
    // second thread.
    auto visitorLoop = asio::make_strand(ex), servedLoop = asio::make_strand(ex);
    struct Case {
      const char* name;
      bool visitorCanMove;
      bool sameLoop;
      std::optional<asio::any_io_executor> want;
    };
    const Case cases[] = {
        {"the visitor goes to the stream", true, false, servedLoop},
        {"already together", true, true, visitorLoop},
        {"neither can move", false, false, std::nullopt},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      conn::ConnPtr visitor;
      // Declared outside the branch so that the far end stays open until the checks are done.
      std::optional<SocketPair> socket;
      if (c.visitorCanMove) {
        socket.emplace(co_await socketPair(ex, visitorLoop));
        visitor = socket->near;
      } else {
        visitor = test::NewMemConnPair(visitorLoop).first;
      }
      conn::ConnPtr served = test::NewMemConnPair(c.sameLoop ? visitorLoop : servedLoop).first;
      asio::any_io_executor visitorWas = visitor->GetExecutor(), servedWas = served->GetExecutor();

      std::optional<asio::any_io_executor> loop = JoinLoop(visitor, served);
      EXPECT_EQ(loop.has_value(), c.want.has_value());
      if (loop && c.want) EXPECT_TRUE(*loop == *c.want);
      EXPECT_TRUE(served->GetExecutor() == servedWas);
      // With no common loop the visitor must stay where it was, not merely be reported as unmoved.
      EXPECT_TRUE(visitor->GetExecutor() == (loop ? *loop : visitorWas));
      visitor->Close();
    }
  });
}

}  // namespace
}  // namespace holvo::server
