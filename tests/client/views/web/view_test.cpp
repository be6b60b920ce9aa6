#include "client/views/web/view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "client/assets/assets.h"
#include "client/views/web/web_fixture.h"
#include "log/logger.h"

namespace holvo::client::views::web {
namespace {

using namespace test;
namespace http = beast::http;

TEST(WebView, RedirectsEveryOtherPathToThePage) {
  Inspector inspector;
  for (std::string target : {"/", "/http/in/", "/no/such/thing?x=1", "/static/../page.html"}) {
    auto res = Get(inspector.port, target);
    if (res.result() == http::status::moved_permanently) {  // not canonical: cleaned first
      EXPECT_EQ(res[http::field::location], "/page.html");
      res = Get(inspector.port, std::string(res[http::field::location]));
    }
    EXPECT_EQ(res.result(), http::status::found) << target;
    EXPECT_EQ(res[http::field::location], "/http/in") << target;
    EXPECT_NE(res.body().find("href=\"/http/in\""), std::string::npos) << target;
  }
  auto post = Fetch(inspector.port, http::verb::post, "/");
  EXPECT_EQ(post.result(), http::status::found);
  EXPECT_EQ(post.body(), "");

  auto slash = Get(inspector.port, "/static?v=1");
  EXPECT_EQ(slash.result(), http::status::moved_permanently);
  EXPECT_EQ(slash[http::field::location], "/static/?v=1");
}

TEST(WebView, ServesStaticFilesWithSniffedTypes) {
  struct {
    std::string path, type;
  } cases[] = {
      {"/static/js/holvo.js", "text/plain; charset=utf-8"},
      {"/static/css/bootstrap.min.css", "text/plain; charset=utf-8"},
      {"/static/img/glyphicons-halflings.png", "image/png"},
  };
  Inspector inspector;
  for (const auto& c : cases) {
    auto want = assets::Asset("assets/client" + c.path);
    if (want.err) GTEST_SKIP() << "asset store not filled yet: " << want.err.Message();
    auto res = Get(inspector.port, c.path);
    EXPECT_EQ(res.result(), http::status::ok) << c.path;
    EXPECT_EQ(res[http::field::content_type], c.type) << c.path;
    EXPECT_EQ(res.body(), want.value) << c.path;
  }
}

TEST(WebView, MissingStaticFileIs404AndWarns) {
  Inspector inspector;
  log::Capture logs(log::Level::Warning);
  for (std::string path : {"/static/", "/static/nope.js"}) {
    auto res = Get(inspector.port, path);
    EXPECT_EQ(res.result(), http::status::not_found) << path;
    EXPECT_EQ(res.body(), "404 page not found\n");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  }
  EXPECT_TRUE(
      logs.Contains(log::Level::Warning, "Error serving static file: Asset assets/client/static not found"));
  EXPECT_TRUE(
      logs.Contains(log::Level::Warning,
                    "[view] [web] Error serving static file: Asset assets/client/static/nope.js not found"));
}

TEST(WebView, RefusesRequestsForUnknownHosts) {
  Inspector inspector;
  inspector.ctl->state->tunnels = {{"https://abc.tunnel.example", nullptr, "127.0.0.1:1"}};
  struct {
    std::string host;
    http::status want;
  } cases[] = {
      {"evil.example:" + std::to_string(inspector.port), http::status::forbidden},
      {"localhost:1", http::status::forbidden},
      {"localhost:" + std::to_string(inspector.port), http::status::found},
      {"abc.tunnel.example", http::status::found},
  };
  for (const auto& c : cases) {
    auto res = Get(inspector.port, "/", {{"Host", c.host}});
    EXPECT_EQ(res.result(), c.want) << c.host;
  }
  auto ws = Get(inspector.port, "/_ws", {{"Host", "evil.example"}});
  EXPECT_EQ(ws.result(), http::status::forbidden);
}

TEST(WebView, RefusedUpgradesAnswer400) {
  Inspector inspector;
  const Fields upgrade = {{"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto with = [&](Fields extra) {
    Fields f = upgrade;
    for (auto& [k, v] : extra) f[k] = v;
    return f;
  };
  const Fields cases[] = {
      {},
      with({{"Origin", "http://evil.example"}}),
      with({{"Origin", "http://127.0.0.1:1"}}),
      with({{"Sec-WebSocket-Version", "8"}}),
      with({{"Sec-WebSocket-Key", "short"}}),
      // Look-alikes of the inspector's origin, reached by a Host without a
      // port as a page of that name would reach it.
      with({{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1.evil.example"}}),
      with({{"Host", "localhost:" + std::to_string(inspector.port)},
            {"Origin", "http://localhost.evil:" + std::to_string(inspector.port)}}),
      with({{"Origin", "http://" + inspector.Host() + "@evil.example"}}),
  };
  log::Capture logs(log::Level::Warning);
  for (const auto& fields : cases) {
    auto res = Get(inspector.port, "/_ws", fields);
    EXPECT_EQ(res.result(), http::status::bad_request);
    EXPECT_EQ(res.body(), "Failed websocket upgrade\n");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(logs.Contains(log::Level::Warning, "Failed websocket upgrade: "));

  // The Origin rule accepts the inspector's own address, letters in any case.
  std::string port = std::to_string(inspector.port);
  EXPECT_NO_THROW(WsClient(inspector.port, 0, "LOCALHOST:" + port, "http://localhost:" + port));
}

TEST(WebView, NoAnswerMayBeFramedByAnotherSite) {
  Inspector inspector;
  struct {
    std::string name;
    http::response<http::string_body> res;
  } cases[] = {
      {"redirect", Get(inspector.port, "/")},
      {"static file", Get(inspector.port, "/static/js/holvo.js")},
      {"missing file", Get(inspector.port, "/static/nope.js")},
      {"unknown host", Get(inspector.port, "/", {{"Host", "evil.example"}})},
      {"refused upgrade", Get(inspector.port, "/_ws")},
      {"not canonical", Get(inspector.port, "//static/js/holvo.js")},
      {"malformed request", Get(inspector.port, "/", {{"Content-Length", "x"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.res["X-Frame-Options"], "DENY") << c.name;
    EXPECT_EQ(c.res["Content-Security-Policy"], "frame-ancestors 'none'") << c.name;
  }
}

TEST(WebView, AnIdleConnectionIsClosed) {
  Inspector inspector(WebViewOptions{.sessionIdleTimeout = std::chrono::milliseconds(200)});
  asio::io_context io;
  auto idle = Connect(io, inspector.port);
  auto slow = Connect(io, inspector.port);
  asio::write(slow, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: ") + inspector.Host() + "\r\n"));
  // A connection that was used is closed once it has been idle as long.
  // Only a machine slower than the bound closes one before it has read the
  // request: then the request is asked again on a new connection.
  auto used = Connect(io, inspector.port);
  for (auto deadline = std::chrono::steady_clock::now() + kWaitLimit;;) {
    beast::error_code ec;
    asio::write(used, asio::buffer("GET / HTTP/1.1\r\nHost: " + inspector.Host() + "\r\n\r\n"), ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    if (!ec) http::read(used, buffer, res, ec);
    if (!ec) {
      EXPECT_EQ(res.result(), http::status::found);
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never answered: " << ec.message();
    used = Connect(io, inspector.port);
  }
  // Each ends with the end of the stream once the bound has passed, long
  // before the sockets' own wait limit.
  for (tcp::socket* s : {&idle, &slow, &used}) {
    char byte;
    beast::error_code ec;
    s->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

TEST(WebView, APageIsAnsweredPingAndCloseAndLeavesAtOnce) {
  Inspector inspector;
  WsClient page(inspector.port);
  bool ponged = false;
  page.ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ponged = true;
  });
  page.ws.ping({});
  // The page sees the pong when it reads: the feed's messages may go out
  // before the server's reader has taken the ping, so read until it came.
  auto pingDeadline = std::chrono::steady_clock::now() + kWaitLimit;
  do {
    Await(inspector.view->wsMessages->In(std::make_shared<const std::string>("after the ping")));
    EXPECT_EQ(page.Read(), "after the ping");
  } while (!ponged && std::chrono::steady_clock::now() < pingDeadline);
  EXPECT_TRUE(ponged);
  ASSERT_EQ(inspector.view->OpenPages(), 1);

  // The close handshake completes (the server answers with its own close
  // frame), and the page no longer counts as open.
  page.ws.close(websocket::close_code::going_away);
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (inspector.view->OpenPages() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(inspector.view->OpenPages(), 0);
}

TEST(WebView, BeyondLoopbackTheMachinesNameIsKnown) {
  util::StartIoThreads(4);
  auto ctl = std::make_shared<FakeController>();
  auto view = NewWebView(ctl, "0.0.0.0:0");
  auto listening = view->Listening();
  ASSERT_EQ(listening.wait_for(kWaitLimit), std::future_status::ready);
  ASSERT_TRUE(listening.get());
  unsigned short port = listening.get()->port();
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  auto res = Get(port, "/", {{"Host", std::string(name) + ":" + std::to_string(port)}});
  EXPECT_EQ(res.result(), http::status::found) << name;
  EXPECT_EQ(Get(port, "/", {{"Host", "evil.example:" + std::to_string(port)}}).result(), http::status::forbidden);
}

TEST(WebView, EveryPageGetsEveryMessageInOrder) {
  Inspector inspector;
  WsClient a(inspector.port), b(inspector.port);
  const std::vector<std::string> messages = {"{\"n\":1}", std::string(70000, 'x'), "{\"n\":3}"};
  auto hub = inspector.view->wsMessages;
  Await([&]() -> asio::awaitable<void> {
    for (const auto& m : messages) co_await hub->In(std::make_shared<const std::string>(m));
  }());
  for (WsClient* c : {&a, &b}) {
    for (const auto& m : messages) EXPECT_EQ(c->Read(), m);
  }
}

TEST(WebView, APageThatStopsReadingIsDropped) {
  // The bound must leave a reading page time for each 256 KiB message even
  // under the sanitizers on a loaded machine, or it would be dropped too.
  Inspector inspector(WebViewOptions{std::chrono::seconds(1)});
  WsClient stalled(inspector.port, 4096);  // registered first: the hub serves it first
  WsClient reader(inspector.port);
  const std::string big(256 * 1024, 'm');
  const int count = 40;  // far more than the socket buffers hold
  auto hub = inspector.view->wsMessages;
  // Named: the coroutine refers to the lambda's captures until it ends.
  auto send = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      co_await hub->In(std::make_shared<const std::string>(big + std::to_string(i)));
    }
  };
  auto sent = asio::co_spawn(util::Executor(), send(), asio::use_future);
  for (int i = 0; i < count; ++i) ASSERT_EQ(reader.Read(), big + std::to_string(i));
  ASSERT_EQ(sent.wait_for(kWaitLimit), std::future_status::ready);

  // The stalled page was closed: after what reached it, its stream ends.
  beast::error_code ec;
  for (int i = 0; i < count && !ec; ++i) {
    beast::flat_buffer buffer;
    stalled.ws.read(buffer, ec);
  }
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, asio::error::would_block);
  EXPECT_NE(ec, asio::error::try_again);
}

TEST(WebView, AddressInUseEndsTheServerQuietly) {
  util::StartIoThreads(4);
  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto ctl = std::make_shared<FakeController>();
  log::Capture logs;
  auto view = NewWebView(ctl, addr);
  auto listening = view->Listening();
  ASSERT_EQ(listening.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_FALSE(listening.get());
  EXPECT_TRUE(logs.Contains(log::Level::Info, "[view] [web] Serving web interface on " + addr));
  for (const auto& r : logs.Records()) EXPECT_LT(r.level, log::Level::Warning) << r.message;
  EXPECT_EQ(ctl->Crashes(), 0u);
}

}  // namespace
}  // namespace holvo::client::views::web
