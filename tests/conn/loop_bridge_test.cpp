// A connection used from another loop: every byte arrives once, in
// order, whatever mix of waits and reads takes it, and the end of input
// or a failure comes after the bytes.
#include "conn/loop_bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/mem_conn.h"
#include "support/run_async.h"

namespace holvo::conn {
namespace {

namespace asio = boost::asio;

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 + i / 251);
  return out;
}

TEST(LoopBridgeTest, BytesCrossWholeAndInOrderBothWays) {
  test::RunAsync(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto innerLoop = asio::make_strand(ex);
        auto outerLoop = asio::make_strand(ex);
        struct Case {
          std::string name;
          std::size_t maxReadChunk;
          int failOperation;  // the inner connection's read that fails, if any
        };
        const std::vector<Case> cases = {
            {"large reads", 0, 0},
            {"reads of 1000 bytes", 1000, 0},
            {"a reset midway", 3000, 100},
        };
        for (const Case& c : cases) {
          // No SCOPED_TRACE: the coroutine resumes on either thread.
          auto [near, far] = test::NewMemConnPair(
              innerLoop, {.maxReadChunk = c.maxReadChunk, .failOperation = c.failOperation});
          ConnPtr bridged = BridgeToLoop(near, outerLoop);
          EXPECT_EQ(bridged->GetExecutor(), asio::any_io_executor(outerLoop));
          const std::string sent = pattern(600 * 1024);
          auto body = [&]() -> asio::awaitable<void> {
            auto farWrites = [&]() -> asio::awaitable<void> {
              co_await far->Write(asio::buffer(sent));
              far->Close();
            };
            asio::co_spawn(innerLoop, farWrites(), asio::detached);
            // Waits and reads alternate as a copy's do, with reads of
            // odd sizes in between.
            std::string got;
            char chunk[7000];
            boost::system::error_code end;
            for (int round = 0; !end; ++round) {
              if (round % 2 == 0) {
                end = co_await bridged->WaitReadable();
                if (end) break;
              }
              IoResult r = co_await bridged->Read(asio::buffer(chunk, round % 3 == 0 ? 5 : sizeof chunk));
              got.append(chunk, r.n);
              end = r.ec;
            }
            if (c.failOperation == 0) {
              EXPECT_TRUE(got == sent) << c.name << ": " << got.size() << " bytes of " << sent.size();
              EXPECT_EQ(end, asio::error::eof) << c.name << ": " << end.message();
            } else {
              // What came before the failure, then the failure.
              EXPECT_TRUE(got.size() < sent.size() && got == sent.substr(0, got.size())) << c.name;
              EXPECT_EQ(end, asio::error::connection_reset) << c.name << ": " << end.message();
              far->Close();
            }
          };
          co_await asio::co_spawn(outerLoop, body(), asio::use_awaitable);

          auto [near2, far2] = test::NewMemConnPair(innerLoop);
          ConnPtr writer = BridgeToLoop(near2, outerLoop);
          auto writes = [&]() -> asio::awaitable<void> {
            IoResult w = co_await writer->Write(asio::buffer(sent));
            EXPECT_EQ(w.n, sent.size()) << c.name;
            writer->Close();
          };
          asio::co_spawn(outerLoop, writes(), asio::detached);
          std::string arrived;
          char chunk[64 * 1024];
          for (;;) {
            IoResult r =
                co_await asio::co_spawn(innerLoop, far2->Read(asio::buffer(chunk)), asio::use_awaitable);
            arrived.append(chunk, r.n);
            if (r.ec) break;
          }
          EXPECT_TRUE(arrived == sent) << c.name << ": " << arrived.size();
        }
      },
      {.threads = 2});
}

}  // namespace
}  // namespace holvo::conn
