// The one harness for tests written as coroutines.
//
// RunAsync runs a test coroutine to completion on an io_context and fails
// the test, instead of hanging, when it has not finished in time:
//
//   test::RunAsync([](auto ex) -> boost::asio::awaitable<void> { ... co_return; });
//
// gtest's ASSERT_* cannot leave a coroutine; CO_ASSERT_TRUE and
// CO_ASSERT_NO_ERR record the failure and co_return instead.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#define CO_ASSERT_TRUE(cond)            \
  do {                                  \
    bool ok_ = static_cast<bool>(cond); \
    EXPECT_TRUE(ok_) << #cond;          \
    if (!ok_) co_return;                \
  } while (0)

// For the project's error values: fails with the error's message.
#define CO_ASSERT_NO_ERR(err)         \
  do {                                \
    auto e_ = (err);                  \
    EXPECT_FALSE(e_) << e_.Message(); \
    if (e_) co_return;                \
  } while (0)

namespace holvo::test {

// A safety net only: a broken test fails instead of hanging.
inline constexpr std::chrono::seconds kTestBound{20};

struct RunOptions {
  // With threads > 1 the context runs on that many threads, for tests of
  // objects that must be safe across threads.
  unsigned threads = 1;
  std::chrono::seconds limit = kTestBound;
};

// Runs body(executor) on io, which the test may have given servers and
// sockets before. Stops io when the body ends, so that tasks it left
// behind (servers still accepting, hubs) do not keep the test alive.
template <class F>
void RunAsync(boost::asio::io_context& io, F body, RunOptions options = {}) {
  std::atomic<bool> done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < options.threads; ++i) pool.emplace_back([&] { io.run_for(options.limit); });
  io.run_for(options.limit);
  io.stop();
  for (auto& t : pool) t.join();
  ASSERT_TRUE(done) << "the test coroutine did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

// The same on an io_context of its own.
template <class F>
void RunAsync(F body, RunOptions options = {}) {
  boost::asio::io_context io;
  RunAsync(io, std::move(body), options);
}

// Runs task on a loop that the program's own code runs on (the shared
// loop, say) and returns its result. A task still running after limit
// fails the test and ends the process: it may still refer to the test's
// objects, so the test cannot go on without it.
template <class T>
T RunOn(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task,
        std::chrono::seconds limit = kTestBound) {
  std::future<T> result = boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not finish in time";
    std::abort();
  }
  return result.get();
}

// For a state that announces no event of its own: true once holds() does,
// false when it still does not after limit. Looks every millisecond,
// letting the loop run between looks.
inline boost::asio::awaitable<bool> Eventually(std::function<bool()> holds,
                                               std::chrono::milliseconds limit = kTestBound) {
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  for (auto until = std::chrono::steady_clock::now() + limit; !holds();) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

}  // namespace holvo::test
