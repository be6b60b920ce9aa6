// The heartbeat of the control connection: pings on their interval, and a
// connection whose pong does not come in time is given up.
#include "client/model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>

#include "client/model_fixture.h"
#include "log/logger.h"

namespace holvo::client::testing {
namespace {

using std::chrono::milliseconds;

// A wall clock that stands still until the test moves it on, so that how
// fast the machine runs never makes a connection stale.
class StillClock {
 public:
  std::chrono::system_clock::time_point Now() const {
    return start_ + std::chrono::nanoseconds(offset_.load());
  }
  void Leap(milliseconds by) { offset_ += std::chrono::nanoseconds(by).count(); }

 private:
  const std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// As with the real values, a ping is due only after a missing pong would
// have been noticed. Staleness is measured on the test's clock; the ticks
// come from timers.
Timings HeartbeatTimings(const StillClock& clock) {
  Timings t = FastTimings();
  t.pingInterval = milliseconds(250);
  t.checkInterval = milliseconds(10);
  t.staleAfter = milliseconds(150);
  t.clock = [&clock] { return clock.Now(); };
  return t;
}

TEST(ControlTest, AnsweredPingsKeepTheConnection) {
  log::Capture logs;
  StillClock clock;
  RunModelTest([&](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    server->Script([](test::FakeScript& s) { s.answerPings = false; });
    auto rig = StartModel(ex, ConfigFor(server->Addr()), HeartbeatTimings(clock));
    // Without tunnels the client authenticates, asks for nothing and pings.
    for (int i = 1; i <= 4; ++i) {
      co_await server->NextFrameOf("Ping");
      // The pong, then a request that the client answers with a connection
      // of its own: once that is in, the pong has been read.
      server->Send(msg::Pong{});
      server->Send(msg::ReqProxy{});
      co_await server->WaitUntil([&] { return server->Accepted() == 1 + i; });
      // Far past the stale bound: only the pongs keep the connection.
      clock.Leap(milliseconds(1000));
    }
    co_await server->NextFrameOf("Ping");
    int auths = 0;
    for (const auto& frame : server->Frames()) {
      auths += frame.type == "Auth";
      if (frame.conn == 1) {
        EXPECT_TRUE(frame.type == "Auth" || frame.type == "Ping") << frame.type;
      } else {
        EXPECT_EQ(frame.type, "RegProxy");
      }
    }
    EXPECT_EQ(auths, 1);
    EXPECT_EQ(server->Frames()[1].raw, std::string("\x1c\0\0\0\0\0\0\0", 8) + R"({"Type":"Ping","Payload":{}})");
    EXPECT_EQ(rig.model->GetConnStatus(), mvc::ConnConnecting);
  });
  EXPECT_FALSE(logs.Contains("Connection stale"));
}

TEST(ControlTest, UnansweredPingMakesTheConnectionStaleAndTheClientReconnects) {
  log::Capture logs;
  StillClock clock;
  RunModelTest([&](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    server->Script([](test::FakeScript& s) { s.answerPings = false; });
    auto rig = StartModel(ex, ConfigFor(server->Addr()), HeartbeatTimings(clock));
    auto first = co_await server->NextFrameOf("Auth");
    // Each ping moves the clock just past the bound, until the client gives
    // the connection up and authenticates again.
    for (;;) {
      auto frame = co_await server->NextFrame();
      if (frame.type == "Auth") {
        EXPECT_NE(frame.conn, first.conn);
        break;
      }
      EXPECT_EQ(frame.type, "Ping");
      EXPECT_EQ(frame.conn, first.conn);
      clock.Leap(milliseconds(151));
    }
  });
  // Both times as local date, time of day with its fraction, offset and zone.
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \w+)";
  const std::regex lastPing(R"(^\[client\] Last ping: )" + time + ", Last pong: " + time + "$");
  int matched = 0;
  for (const auto& r : logs.Records()) matched += std::regex_match(r.message, lastPing);
  EXPECT_EQ(matched, 1);
  EXPECT_TRUE(logs.Contains(log::Level::Info, "[client] Connection stale, haven't gotten PongMsg in 0 seconds"));
  EXPECT_TRUE(logs.Contains(log::Level::Error, "control recovering from failure "));
}

}  // namespace
}  // namespace holvo::client::testing
