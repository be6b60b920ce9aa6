#include "conn/linger.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <chrono>

#include "support/mem_conn.h"
#include "support/run_async.h"

namespace holvo::conn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RunAsync;

// A peer that ends its side: the linger drains what it sent and returns
// without waiting for its bound, leaving the close to the caller.
TEST(Linger, DrainsUntilThePeerEndsItsSide) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [ours, peer] = test::NewMemConnPair(ex, {.maxReadChunk = 3});
    co_await peer->Write(asio::buffer(std::string_view("the rest of a request body")));
    peer->Close();
    co_await Linger(ours, 1h);
    EXPECT_FALSE(ours->Closed());
  });
}

// A peer that stays silent is cut off once the bound has passed.
TEST(Linger, ClosesAPeerThatStaysSilentPastTheBound) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [ours, peer] = test::NewMemConnPair(ex);
    co_await peer->Write(asio::buffer(std::string_view("partial")));
    co_await Linger(ours, 1ms);
    EXPECT_TRUE(ours->Closed());
    char byte;
    IoResult r = co_await peer->Read(asio::buffer(&byte, 1));
    EXPECT_EQ(r.ec, asio::error::eof);
  });
}

}  // namespace
}  // namespace holvo::conn
