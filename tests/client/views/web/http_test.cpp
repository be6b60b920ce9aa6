#include "client/views/web/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <thread>

#include "client/assets/assets.h"
#include "util/base64.h"
#include "client/views/web/feed_fixture.h"
#include "client/views/web/web_fixture.h"
#include "log/logger.h"
#include "proto/dump.h"
#include "proto/http.h"

namespace holvo::client::views::web {
namespace {

using namespace test;
namespace http = beast::http;
namespace json = boost::json;

bool pageAvailable() { return !assets::Asset("assets/client/page.html").err; }

TEST(WebHttpView, PushesEachCompletedTxnOnce) {
  Feed feed;
  WsClient page(feed.inspector.port);
  auto req = get("/a", "b=1&bad=%zz&b=2");
  feed.exchange(req, R"({"a":})");
  auto msg = json::parse(page.Read()).as_object();

  EXPECT_EQ(msg.at("Id").as_string().size(), 16u);
  EXPECT_EQ(msg.at("Duration").as_int64(), 1234567);
  EXPECT_EQ(msg.at("Start").as_int64(), 1700000000);
  EXPECT_EQ(msg.at("ConnCtx").at("ClientAddr").as_string(), "1.2.3.4:5678");
  EXPECT_EQ(msg.at("ConnCtx").at("Tunnel").at("PublicUrl").as_string(), kTunnel.PublicUrl);
  const auto& r = msg.at("Req").as_object();
  EXPECT_EQ(r.at("MethodPath").as_string(), "GET /a");
  EXPECT_EQ(json::serialize(r.at("Params")), R"({"b":["1","2"]})");
  EXPECT_EQ(util::Base64Decode(r.at("Raw").as_string()).value, proto::DumpRequestOut(req, true).value);
  EXPECT_FALSE(r.at("Binary").as_bool());
  const auto& s = msg.at("Resp").as_object();
  EXPECT_EQ(s.at("Status").as_string(), "200 OK");
  EXPECT_EQ(json::serialize(s.at("Header")), R"({"Content-Type":["application/json"]})");
  EXPECT_EQ(s.at("Body").at("ErrorOffset").as_int64(), 6);
  EXPECT_EQ(util::Base64Decode(s.at("Body").at("Text").as_string()).value, R"({"a":})");
  EXPECT_TRUE(util::Base64Decode(s.at("Raw").as_string()).value.starts_with("HTTP/1.1 200 OK\r\n"));

  // A request that can't be dumped is logged and left out; its response
  // publication is then taken for a request and nothing is pushed for it.
  log::Capture logs(log::Level::Error);
  auto noHost = get("/lost");
  noHost.Host.clear();
  noHost.URL.Host.clear();
  feed.exchange(noHost);
  auto binary = get("/bin");
  binary.Method = "POST";
  binary.BodyBytes = std::string("\xff\xfe", 2);
  binary.ContentLength = 2;
  feed.exchange(binary);
  auto next = json::parse(page.Read());
  EXPECT_EQ(next.at("Req").at("MethodPath").as_string(), "POST /bin");
  EXPECT_TRUE(next.at("Req").at("Binary").as_bool());
  EXPECT_EQ(next.at("Req").at("Body").at("Text").as_string(), "//4=");
  EXPECT_TRUE(logs.Contains(log::Level::Error,
                            "[view] [web] [http] Failed to dump request: http: no Host in request URL"));
}

TEST(WebHttpView, PageListsTheMostRecentTxnsAndTheTunnels) {
  if (!pageAvailable()) GTEST_SKIP() << "page template not in the asset store yet";
  Feed feed;
  feed.inspector.ctl->state->tunnels = {kTunnel};
  WsClient page(feed.inspector.port);
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) {
    feed.exchange(get("/n" + std::to_string(i)));
    ids.push_back(std::string(json::parse(page.Read()).at("Id").as_string()));
  }
  feed.publish(requestSnapshot(get("/waiting")));
  // The feed takes transactions in order: once this one is pushed, the
  // waiting one is listed.
  feed.exchange(get("/last"));
  page.Read();

  auto payload = feed.payload();
  const auto& txns = payload.at("Txns").as_array();
  ASSERT_EQ(txns.size(), 19u);
  EXPECT_EQ(txns[0].at("Req").at("MethodPath").as_string(), "GET /last");
  EXPECT_EQ(txns[1].at("Req").at("MethodPath").as_string(), "GET /waiting");
  EXPECT_EQ(txns[1].at("Duration").as_int64(), 0);
  EXPECT_TRUE(txns[1].at("Resp").at("Header").is_null());
  for (std::size_t i = 2; i < txns.size(); ++i) EXPECT_EQ(txns[i].at("Id").as_string(), ids[26 - i]);
  EXPECT_EQ(
      json::serialize(payload.at("UiState")),
      R"({"Tunnels":[{"PublicUrl":"https://abc.tunnel.example","Protocol":null,"LocalAddr":"127.0.0.1:8080"}]})");

  // The oldest has left the page but can still be replayed.
  auto res = feed.replay(ids[0]);
  EXPECT_EQ(res.result(), http::status::ok);
  ASSERT_EQ(feed.inspector.ctl->Replays().size(), 1u);
  EXPECT_EQ(feed.inspector.ctl->Replays()[0].payload, proto::DumpRequestOut(get("/n0"), true).value);
}

TEST(WebHttpView, ReplaysKnownRequestsFromTheInspectorOnly) {
  Feed feed;
  WsClient page(feed.inspector.port);
  auto req = get("/again");
  feed.exchange(req);
  std::string id(json::parse(page.Read()).at("Id").as_string());
  std::string self = "http://" + feed.inspector.Host();

  struct {
    std::string name;
    http::response<http::string_body> res;
    http::status status;
    std::string body;
  } cases[] = {
      {"form post from the page", feed.replay(id, {{"Origin", self}}), http::status::ok, "OK"},
      {"query string",
       Get(feed.inspector.port, "/http/in/replay?txnid=" + id,
           {{"Referer", self + "/http/in"}, {"X-Holvo-Inspector", "1"}}),
       http::status::ok, "OK"},
      {"no id", Get(feed.inspector.port, "/http/in/replay", {{"X-Holvo-Inspector", "1"}}),
       http::status::bad_request, "Bad Request\n"},
      {"unknown id", feed.replay("0123456789abcdef"), http::status::bad_request, "Bad Request\n"},
      {"other site", feed.replay(id, {{"Origin", "http://evil.example"}}), http::status::forbidden, ""},
      {"other site by referer", feed.replay(id, {{"Referer", "http://evil.example/x"}}),
       http::status::forbidden, ""},
      {"look-alike of the inspector's origin", feed.replay(id, {{"Origin", "http://127.0.0.1.evil.example"}}),
       http::status::forbidden, "403 Forbidden: cross-site replay\n"},
      // An image, script or frame of another site with no-referrer sends
      // neither Origin nor Referer, and no header of its own.
      {"GET without the header", Get(feed.inspector.port, "/http/in/replay?txnid=" + id),
       http::status::forbidden, "403 Forbidden: missing X-Holvo-Inspector header\n"},
      {"form post without the header",
       Fetch(feed.inspector.port, http::verb::post, "/http/in/replay",
             {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", self}}, "txnid=" + id),
       http::status::forbidden, "403 Forbidden: missing X-Holvo-Inspector header\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.res.result(), c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(c.res.body(), c.body) << c.name;
    }
  }
  auto replays = feed.inspector.ctl->Replays();
  ASSERT_EQ(replays.size(), 2u);
  for (const auto& r : replays) {
    EXPECT_EQ(r.tunnel.PublicUrl, kTunnel.PublicUrl);
    EXPECT_EQ(r.tunnel.LocalAddr, kTunnel.LocalAddr);
    EXPECT_EQ(r.payload, proto::DumpRequestOut(req, true).value);
  }
}

// A view that came in while a transaction was under way meets it first at
// its response.
TEST(WebHttpView, AResponseWhoseRequestTheViewMissedStillGetsARecord) {
  Feed feed;
  feed.publish(responseSnapshot(requestSnapshot(get("/late")), "{}"));
  auto txns = feed.payload().at("Txns").as_array();
  ASSERT_FALSE(txns.empty());
  EXPECT_EQ(txns.at(0).at("Req").at("MethodPath").as_string(), "GET /late");
}

TEST(WebHttpView, KeepsTheNewestRecordsWithinTheReplayLimits) {
  // Room for three small records; a record with a 3000-byte body has
  // Base64 texts of over 8000 bytes.
  Feed feed(ReplayLimits{3, 6000});
  WsClient page(feed.inspector.port);
  std::vector<std::string> ids;
  auto exchange = [&](std::string path, std::string body = "{}") {
    feed.exchange(get(path), std::move(body));
    ids.push_back(std::string(json::parse(page.Read()).at("Id").as_string()));
  };
  for (int i = 0; i < 5; ++i) exchange("/n" + std::to_string(i));
  auto status = [&](std::size_t i) { return feed.replay(ids[i]).result(); };
  for (std::size_t i = 0; i < 2; ++i) {
    auto res = feed.replay(ids[i]);
    EXPECT_EQ(res.result(), http::status::bad_request) << i;
    EXPECT_EQ(res.body(), "Bad Request\n") << i;
  }
  EXPECT_EQ(status(2), http::status::ok);
  EXPECT_EQ(status(4), http::status::ok);

  // Over the byte limit, all older records go; the newest stays.
  exchange("/big", std::string(3000, 'b'));
  EXPECT_EQ(status(4), http::status::bad_request);
  EXPECT_EQ(status(5), http::status::ok);
  exchange("/after");
  EXPECT_EQ(status(5), http::status::bad_request);
  EXPECT_EQ(status(6), http::status::ok);
  auto replays = feed.inspector.ctl->Replays();
  ASSERT_EQ(replays.size(), 4u);
  EXPECT_EQ(replays.back().payload, proto::DumpRequestOut(get("/after"), true).value);
}

TEST(WebHttpView, RecordsDroppedFromTheReplayStoreAreFreed) {
  Feed feed(ReplayLimits{3, 1 << 20});
  std::vector<std::weak_ptr<const proto::HttpRequest>> early;
  for (int i = 0; i < 200; ++i) {
    auto first = requestSnapshot(get("/n" + std::to_string(i)));
    if (i < 100) early.push_back(first->Req);
    feed.publish(first);
    feed.publish(responseSnapshot(first, "{}"));
  }
  // They are freed elsewhere, a batch at a time: wait for that, within a
  // bound that only keeps a fault from hanging.
  auto held = [&] { return std::count_if(early.begin(), early.end(), [](auto& w) { return !w.expired(); }); };
  for (int i = 0; i < 1000 && held() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held(), 0) << "records of the first 100 requests are still held";
}

TEST(WebHttpView, AFeedThatFallsBehindLeavesResponsesOutInsteadOfHoldingUpTheCapture) {
  Feed feed;
  WsClient page(feed.inspector.port);
  // A listener that takes nothing holds up the feed, and so the writing of
  // records, until it is removed.
  auto hub = feed.inspector.view->wsMessages;
  auto stuck = Await(hub->Reg());
  log::Capture logs(log::Level::Info);
  // Every publication returns although the records wait: the queue takes
  // what it has room for and the rest is left out.
  const std::size_t total = kMaxPendingResponses + 5;
  for (std::size_t i = 0; i < total; ++i) feed.exchange(get("/n" + std::to_string(i)));
  std::size_t taken = 0;
  while (taken < total && !logs.Contains(log::Level::Warning,
                                         "[view] [web] [http] Inspector falls behind the traffic: responses "
                                         "are left out until it catches up (first: GET /n" +
                                             std::to_string(taken) + ")")) {
    ++taken;
  }
  ASSERT_GE(taken, kMaxPendingResponses);
  ASSERT_LT(taken, total);

  // Released, the feed writes what it took, in order, and takes new ones.
  // (While it was held, its writer may have taken one more record off the
  // queue, making room for a later one: those come after, still in order.)
  Await(hub->UnReg(stuck));
  auto next = [&] { return std::string(json::parse(page.Read()).at("Req").at("MethodPath").as_string()); };
  std::vector<std::string> written;
  for (std::size_t i = 0; i < taken; ++i) {
    written.push_back(next());
    EXPECT_EQ(written.back(), "GET /n" + std::to_string(i));
  }
  // Drained, the feed has room again: the next record is taken, and the
  // feed says it caught up.
  feed.exchange(get("/after"));
  for (std::string methodPath = next(); methodPath != "GET /after"; methodPath = next()) {
    written.push_back(methodPath);
    ASSERT_LE(written.size(), total);
  }
  for (std::size_t i = taken + 1; i < written.size(); ++i) {
    EXPECT_LT(std::stoul(written[i - 1].substr(6)), std::stoul(written[i].substr(6))) << "out of order";
  }
  EXPECT_LT(written.size(), total);
  EXPECT_TRUE(logs.Contains(log::Level::Info, "[view] [web] [http] Inspector caught up; "));
}

TEST(WebHttpView, RefusesToReplayACutRequest) {
  Feed feed;
  WsClient page(feed.inspector.port);
  auto big = get("/upload");
  big.Method = "POST";
  big.BodyBytes = "first part";
  big.ContentLength = big.BodyLength = 1 << 30;
  big.BodyTruncated = true;
  feed.exchange(big);
  auto msg = json::parse(page.Read());
  EXPECT_TRUE(msg.at("Req").at("Body").at("Truncated").as_bool());

  auto res = feed.replay(std::string(msg.at("Id").as_string()));
  EXPECT_EQ(res.result(), http::status::bad_request);
  EXPECT_NE(res.body().find("cut"), std::string::npos) << res.body();
  EXPECT_TRUE(feed.inspector.ctl->Replays().empty());
}

}  // namespace
}  // namespace holvo::client::views::web
