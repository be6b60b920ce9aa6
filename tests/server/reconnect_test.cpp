// A client whose control connection drops gets its tunnels back, with the
// same URLs, when it returns with its id.
#include <gtest/gtest.h>

#include "server/server_fixture.h"

namespace holvo::server {
namespace {

using namespace testing;

TEST(ReconnectTest, ReturningClientGetsItsUrlsBack) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server = TestServer::Start(ex);
    const msg::ReqTunnel web("web", "1", "http+https", "", "", "", 0);
    const msg::ReqTunnel ssh("ssh", "2", "tcp", "", "", "", 0);
    const msg::ReqTunnel named("api", "3", "http", "", "api", "user:secret", 0);

    auto first = co_await TestClient::Connect(server);
    std::vector<std::string> before;
    for (const auto* req : {&web, &ssh, &named}) {
      for (auto& answer : co_await first->Request(*req, req->Protocol == "http+https" ? 2 : 1)) {
        EXPECT_EQ(answer.Error, "");
        before.push_back(answer.Url);
      }
    }
    CO_ASSERT_TRUE(before.size() == 4);
    first->Close();

    // Fresh request ids, as a reconnecting client sends.
    auto again = co_await TestClient::Connect(server, "", first->authResp.ClientId);
    EXPECT_EQ(again->authResp.ClientId, first->authResp.ClientId);
    std::vector<std::string> after;
    for (const auto* req : {&web, &ssh, &named}) {
      msg::ReqTunnel renewed = *req;
      renewed.ReqId += "-again";
      for (auto& answer : co_await again->Request(renewed, req->Protocol == "http+https" ? 2 : 1)) {
        EXPECT_EQ(answer.Error, "");
        after.push_back(answer.Url);
      }
    }
    EXPECT_EQ(after, before);

    // Nobody else gets them meanwhile.
    auto other = co_await TestClient::Connect(server);
    auto refused = co_await other->Request(named, 1);
    CO_ASSERT_TRUE(refused.size() == 1);
    EXPECT_NE(refused[0].Error.find("is already registered"), std::string::npos) << refused[0].Error;
  });
}

}  // namespace
}  // namespace holvo::server
