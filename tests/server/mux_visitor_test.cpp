// Visitors over a client's multiplexed connection: the visitor moves to
// that connection's loop, and whatever serves it (the stream, or a proxy
// connection when the stream is refused) serves it from there.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "log/logger.h"
#include "mux/connect_headers.h"
#include "mux/session.h"
#include "mux/stream_conn.h"
#include "server/visitor_fixture.h"
#include "support/run_async.h"
#include "util/format.h"

namespace holvo::server {
namespace {

using namespace testing;

// The client's side of a stream: the request line it carried comes back
// in the body, marked as having come over a stream.
asio::awaitable<void> answerStream(mux::StreamConnPtr stream) {
  stream->Accept();
  std::string got;
  char chunk[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    conn::IoResult r = co_await stream->Read(asio::buffer(chunk));
    got.append(chunk, r.n);
    if (r.ec) break;
  }
  std::string body = "stream " + stream->RequestHeaders().at(mux::kUrlHeader) + " " + got.substr(0, got.find("\r\n"));
  std::string answer = util::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                                     body.size(), body);
  co_await stream->Write(asio::buffer(answer));
  stream->Close();
}

// Opens the client's multiplexed connection; its streams are answered, or
// refused when refuse is set.
asio::awaitable<std::shared_ptr<mux::Session>> openMux(const TestServer& server, const TestClient& client,
                                                       const log::Capture& logs, bool refuse) {
  conn::ConnPtr c = co_await server.DialTunnelPort();
  if (!c) co_return nullptr;
  co_await msg::WriteMsg(*c, msg::RegMux{client.authResp.ClientId, client.authResp.MuxToken});
  auto session = mux::Session::New(c, mux::Session::Role::kAnswerer, mux::Windows{},
                                   [refuse](mux::StreamConnPtr stream) {
                                     if (refuse) {
                                       stream->Abort();
                                       return;
                                     }
                                     asio::co_spawn(stream->GetExecutor(), answerStream(stream), asio::detached);
                                   });
  asio::co_spawn(c->GetExecutor(), [session]() -> asio::awaitable<void> { co_await session->Run(); },
                 asio::detached);
  EXPECT_TRUE(co_await test::Eventually([&] { return logs.Contains("Multiplexed connection up"); }));
  co_return session;
}

TEST(MuxVisitorTest, AVisitorIsServedByItsStreamOrByAProxyWhenTheStreamIsRefused) {
  struct Case {
    const char* name;
    bool refuse;
    std::string servedBy;  // how the answer's body begins
    int proxies;
  };
  const Case cases[] = {
      {"answered stream", false, "stream http://demo.localhost", 0},
      {"refused stream", true, "http://demo.localhost", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs(log::Level::Info);
    test::RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      TestServer server = TestServer::Start(ex);
      auto client = co_await TestClient::Connect(server);
      CO_ASSERT_TRUE(!client->authResp.MuxToken.empty());
      auto tunnels = co_await client->Request(msg::ReqTunnel("web", "1", "http", "", "demo", "", 0), 1);
      CO_ASSERT_TRUE(tunnels.size() == 1);
      auto session = co_await openMux(server, *client, logs, c.refuse);
      CO_ASSERT_TRUE(session);

      std::string answer = co_await visit(server.HttpAddr(), get("demo.localhost", "Connection: close\r\n"));
      std::size_t body = answer.find("\r\n\r\n");
      CO_ASSERT_TRUE(answer.starts_with("HTTP/1.1 200") && body != std::string::npos);
      EXPECT_TRUE(answer.substr(body + 4).starts_with(c.servedBy)) << answer;
      EXPECT_NE(answer.find("GET /path?q=1 HTTP/1.1"), std::string::npos) << answer;
      EXPECT_EQ(client->ProxiesServed(), c.proxies);
      session->Close();
      client->Close();
    });
  }
}

}  // namespace
}  // namespace holvo::server
