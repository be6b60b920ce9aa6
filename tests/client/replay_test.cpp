/*
 * Tests PlayRequest, which sends a stored request to a local service once more without any
 * visitor. The model is only constructed and never connected, since a replay needs the local
 * service and the capturing protocol but no server. The success case registers on the Txns
 * broadcast, replays, then compares the bytes the service received and the two published
 * snapshots. The failure case looks at the log alone.
 */
#include "client/model.h"

#include <gtest/gtest.h>

#include <any>

#include "client/model_fixture.h"
#include "log/logger.h"
#include "proto/http.h"
#include "support/snapshots.h"

namespace holvo::client::testing {
namespace {

// Nothing here starts the model, so the configured server address is not dialled. EXPECT is used
// because a coroutine cannot contain the plain return of ASSERT.
asio::awaitable<std::shared_ptr<ClientModel>> OfflineModel(asio::any_io_executor ex) {
  auto made = NewClientModel(ConfigFor("example.test:4443"), std::make_shared<FakeController>(ex), FastTimings(), ex);
  EXPECT_FALSE(made.err);
  co_return made.value;
}

// The local service may close after its answer or keep the connection idle;
// either way the replay ends, and the capture records it as a transaction
// from 127.0.0.1.
TEST(ReplayTest, ReplayIsSentAsIsAndCapturedAndEnds) {
  for (bool keepOpen : {false, true}) {
    SCOPED_TRACE(keepOpen ? "idle keep-alive service" : "closing service");
    RunModelTest([&](auto ex) -> asio::awaitable<void> {
      auto model = co_await OfflineModel(ex);
      test::LocalHttpOptions options;
      options.keepOpen = keepOpen;
      auto web = test::LocalHttp::Start(ex, options);
      auto http = std::dynamic_pointer_cast<proto::Http>(model->GetProtocols()[0]);
      auto txns = co_await http->Txns->Reg();
      // Built by hand, as no server has assigned a tunnel. Passing http as its protocol is what
      // sends the replay through the capture being listened to.
      mvc::Tunnel tunnel{"http://web.fake.test", http, web->Addr()};
      const std::string request = "PUT /again HTTP/1.1\r\nHost: web.fake.test\r\nContent-Length: 3\r\n\r\nabc";

      // Returning from this await is part of the test: with keepOpen the service does not close,
      // so the replay has to end by itself.
      co_await model->PlayRequest(tunnel, request);
      EXPECT_EQ(co_await web->NextRequest(), request);
      // Both snapshots, in one batch or in two.
      std::vector<proto::HttpTxnPtr> snapshots = co_await test::ReceiveSnapshots(txns, 2);
      CO_ASSERT_TRUE(snapshots.size() == 2u);
      auto* ctx = std::any_cast<mvc::ConnectionContext>(&snapshots[0]->ConnUserCtx);
      CO_ASSERT_TRUE(ctx != nullptr);
      EXPECT_EQ(ctx->ClientAddr, "127.0.0.1");
      CO_ASSERT_TRUE(snapshots[1]->Resp != nullptr);
      EXPECT_EQ(snapshots[1]->Resp->StatusCode, 200);
      http->Txns->Leave(txns);
      // A replay is no visitor: nothing is counted.
      EXPECT_EQ(model->Metrics().connMeter->Count(), 0);
    });
  }
}

// PlayRequest reports nothing to its caller when the service cannot be reached: the await
// completes normally, and the warning is the one trace of the failure.
TEST(ReplayTest, ReplayToADeadServiceOnlyWarns) {
  log::Capture logs;
  const std::string dead = test::DeadAddr();
  RunModelTest([&](auto ex) -> asio::awaitable<void> {
    auto model = co_await OfflineModel(ex);
    co_await model->PlayRequest(mvc::Tunnel{"http://web.fake.test", model->GetProtocols()[0], dead},
                                "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  EXPECT_TRUE(logs.Contains(log::Level::Warning, "[client] Failed to open private leg to " + dead + ": dial tcp"));
}

}  // namespace
}  // namespace holvo::client::testing
