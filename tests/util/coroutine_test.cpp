// The compiler itself is under test here: an aggregate temporary made
// inside a co_await expression must be destroyed exactly once. GCC 12 gets
// this wrong (a double free that ASan reports), which is why the build
// picks Clang; this test fails if a build with such a compiler is tried.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

namespace holvo::util {
namespace {
namespace asio = boost::asio;

struct Counted {
  static inline int live = 0;
  Counted() { ++live; }
  Counted(const Counted&) { ++live; }
  Counted(Counted&&) noexcept { ++live; }
  ~Counted() { --live; }
};

struct Aggregate {
  std::string text;
  Counted counted;
};

asio::awaitable<std::string> take(Aggregate a) { co_return a.text; }

asio::awaitable<std::string> awaitATemporary() {
  co_return co_await take(Aggregate{std::string(100, 'x'), {}});
}

TEST(Coroutines, AggregateTemporaryInCoAwaitIsDestroyedOnce) {
  asio::io_context io;
  auto result = asio::co_spawn(io, awaitATemporary(), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), std::string(100, 'x'));
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
}  // namespace holvo::util
