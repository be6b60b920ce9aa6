// holvod's log, at its most verbose, never holds a credential: not the
// clients' auth tokens (right or wrong), the passwords in Auth or in a
// tunnel's basic auth, the visitors' Authorization headers, the client id
// (which alone admits a proxy connection) nor the multiplexing token.
#include <gtest/gtest.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "log/logger.h"
#include "msg/frame.h"
#include "server/server_fixture.h"
#include "util/base64.h"

namespace holvo::server {
namespace {

using namespace testing;

asio::awaitable<std::string> visit(const TestServer& server, std::string authorization) {
  auto visitor = co_await conn::Dial(server.HttpAddr(), "visitor", nullptr);
  EXPECT_FALSE(visitor.err) << visitor.err.Message();
  if (visitor.err) co_return "";
  co_return co_await Converse(*visitor.value, "GET / HTTP/1.1\r\nHost: demo.localhost\r\nAuthorization: " +
                                                  authorization + "\r\nConnection: close\r\n\r\n");
}

// Registers a multiplexed connection with the token given and returns
// once holvod has taken it or turned it away.
asio::awaitable<void> registerMux(const TestServer& server, const log::Capture& logs, msg::RegMux reg,
                                  bool wanted) {
  conn::ConnPtr c = co_await server.DialTunnelPort();
  if (!c) co_return;
  co_await msg::WriteMsg(*c, reg);
  if (wanted) {
    EXPECT_TRUE(co_await test::Eventually([&] { return logs.Contains("Multiplexed connection up"); }));
  } else {
    EXPECT_TRUE(co_await ClosedByPeer(*c));
  }
  c->Close();
}

TEST(LogSecretsTest, NoCredentialReachesTheLog) {
  const std::string rightToken = "right-token-5c1e9a", wrongToken = "wrong-token-77d0b3";
  const std::string authPassword = "auth-password-3f2a";
  const std::string tunnelAuth = "user:tunnel-password-8e4c", wrongAuth = "user:wrong-password-a61d";
  std::vector<std::string> secrets = {rightToken,
                                      wrongToken,
                                      authPassword,
                                      tunnelAuth,
                                      "tunnel-password-8e4c",
                                      "wrong-password-a61d",
                                      util::Base64Encode(tunnelAuth),
                                      util::Base64Encode(wrongAuth)};
  log::Capture logs(log::Level::Finest);
  test::RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server = TestServer::Start(ex, QuietSettings(), {rightToken});
    auto refused = co_await TestClient::Connect(server, wrongToken);
    EXPECT_NE(refused->authResp.Error, "");

    auto client = co_await TestClient::Connect(server, rightToken);
    CO_ASSERT_TRUE(client->authResp.Error.empty());
    const std::string clientId = client->authResp.ClientId, muxToken = client->authResp.MuxToken;
    CO_ASSERT_TRUE(!clientId.empty() && !muxToken.empty());
    secrets.push_back(clientId);
    secrets.push_back(muxToken);
    auto tunnels = co_await client->Request(msg::ReqTunnel("web", "1", "http", "", "demo", tunnelAuth, 0), 1);
    CO_ASSERT_TRUE(tunnels.size() == 1);

    std::string served = co_await visit(server, "Basic " + util::Base64Encode(tunnelAuth));
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served;
    std::string refusedVisit = co_await visit(server, "Basic " + util::Base64Encode(wrongAuth));
    EXPECT_TRUE(refusedVisit.starts_with("HTTP/1.1 401")) << refusedVisit;

    // A proxy connection nobody asked for names the client by its id.
    conn::ConnPtr unasked = co_await server.DialTunnelPort();
    CO_ASSERT_TRUE(unasked);
    co_await msg::WriteMsg(*unasked, msg::RegProxy(clientId));
    EXPECT_TRUE(co_await ClosedByPeer(*unasked));

    co_await registerMux(server, logs, msg::RegMux{clientId, "not-the-token"}, false);
    co_await registerMux(server, logs, msg::RegMux{clientId, muxToken}, true);

    // The same client id again, with a password in Auth: the client's next session.
    msg::Auth again("2", "3.0", rightToken, authPassword, "linux", "amd64", clientId);
    conn::ConnPtr second = co_await server.DialTunnelPort();
    CO_ASSERT_TRUE(second);
    co_await msg::WriteMsg(*second, again);
    msg::AuthResp resp;
    CO_ASSERT_TRUE(!(co_await msg::ReadMsgInto(*second, resp)));
    second->Close();
    client->Close();
  });

  std::vector<log::Record> records = logs.Records();
  // The frames were logged: the test looked where the secrets would show.
  for (std::string_view type : {"Auth", "RegProxy", "RegMux", "ReqTunnel"}) {
    EXPECT_TRUE(logs.Contains(type)) << "no log line names " << type;
  }
  for (const log::Record& r : records) {
    for (const std::string& line : {log::FormatFileLine(r), log::FormatJsonLine(r)}) {
      for (const std::string& secret : secrets) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "\"" << secret << "\" in " << line;
      }
    }
  }
}

}  // namespace
}  // namespace holvo::server
