// RunAsync: runs a test coroutine to completion on a private io_context and
// fails the test, instead of hanging, when it has not finished in time.
//
//   test::RunAsync([](auto ex) -> boost::asio::awaitable<void> { ... co_return; });
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace holvo::test {

// With threads > 1 the context runs on that many threads, for tests of
// objects that must be safe across threads.
template <class F>
void RunAsync(F body, unsigned threads = 1, std::chrono::seconds limit = std::chrono::seconds(10)) {
  boost::asio::io_context io;
  std::atomic<bool> done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();  // tasks that the body left behind do not keep the test alive
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run_for(limit); });
  io.run_for(limit);
  io.stop();
  for (auto& t : pool) t.join();
  ASSERT_TRUE(done) << "the test coroutine did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace holvo::test
