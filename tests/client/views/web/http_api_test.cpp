// The JSON API through a real HTTP client, on a live inspector fed like
// the capture feeds it.
#include "client/views/web/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/views/web/feed_fixture.h"

namespace holvo::client::views::web {
namespace {

// Sent by default with call(), because requests that change something are refused without it. A
// page of another site can't add such a header to a plain form post or image request.
const Fields kInspectorHeader = {{"X-Holvo-Inspector", "1"}};

// The Feed base is built first and publishes probes until the view listens; the constructor here
// then deletes them through the API. Tests can therefore count records from zero.
struct Api : Feed {
  http::response<http::string_body> call(http::verb method, const std::string& target,
                                         const Fields& fields = kInspectorHeader, const std::string& body = "") {
    return Fetch(inspector.port, method, target, fields, body);
  }
  // Sends no inspector header, so each use also shows that reading works without one. A wrong
  // status or type is recorded and the test goes on, but a body that is not JSON throws out of
  // parse.
  json::value get(const std::string& target, http::status want = http::status::ok) {
    auto res = call(http::verb::get, target, {});
    EXPECT_EQ(res.result(), want) << target << ": " << res.body();
    EXPECT_EQ(res[http::field::content_type], "application/json") << target;
    return json::parse(res.body());
  }
  // Starts from an empty list: the fixture's probes are gone.
  Api() { EXPECT_EQ(call(http::verb::delete_, "/api/requests").result(), http::status::ok); }
};

// Copies the text, since callers pass a value inside a temporary answer that is gone after the
// statement.
std::string idOf(const json::value& record) { return std::string(record.at("Id").as_string()); }

// The records, once the newest has its response: the response is the last
// snapshot the hub took, and the inspector may still be filing it in.
json::array answeredRequests(Api& api) {
  json::array all;
  // Polls for about two seconds at least. When the time runs out, the last list is returned as it
  // is, and the caller's own checks report what is missing.
  for (int i = 0; i < 2000; ++i) {
    all = api.get("/api/requests").at("requests").as_array();
    // A record still waiting for its response has an empty Status. The list is newest first, so
    // index 0 is the one filed last; the emptiness check must come before it is read.
    if (!all.empty() && !all[0].at("Resp").at("Status").as_string().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return all;
}

TEST(InspectorApi, TunnelsWithTheConnectionStatus) {
  Api api;
  // Set on the controller directly, with no traffic involved: the listing comes from its state and
  // not from captured requests.
  api.inspector.ctl->state->tunnels = {kTunnel};
  auto answer = api.get("/api/tunnels");
  EXPECT_EQ(answer.at("status").as_string(), "online");
  auto& t = answer.at("tunnels").as_array().at(0);
  EXPECT_EQ(t.at("url").as_string(), kTunnel.PublicUrl);
  EXPECT_EQ(t.at("protocol").as_string(), "https");
  EXPECT_EQ(t.at("name").as_string(), "abc-https");
  EXPECT_EQ(t.at("local_addr").as_string(), "127.0.0.1:8080");
}

TEST(InspectorApi, RequestsNewestFirstInTheFeedsFormAndOneById) {
  Api api;
  for (const char* path : {"/one", "/two", "/three"}) api.exchange(holvo::client::views::web::get(path));
  // Waiting matters here because whole records are compared below; one read before its response
  // was filed would differ from the same record read later.
  auto all = answeredRequests(api);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].at("Req").at("MethodPath").as_string(), "GET /three");
  EXPECT_EQ(all[2].at("Req").at("MethodPath").as_string(), "GET /one");
  EXPECT_EQ(all[0].at("Resp").at("Status").as_string(), "200 OK");
  EXPECT_FALSE(all[0].at("ConnCtx").at("Replay").as_bool());

  auto two = api.get("/api/requests?limit=2").at("requests").as_array();
  ASSERT_EQ(two.size(), 2u);
  // A limit of 2 keeps the newest two, /three and /two, so the second entry must be the second of
  // the full list.
  EXPECT_EQ(idOf(two[1]), idOf(all[1]));

  auto one = api.get("/api/requests/" + idOf(all[2]));
  // The oldest record, fetched by id, must equal its list entry member for member.
  EXPECT_EQ(one, all[2]);
}

// The inspector header goes along with each of these calls, so none is refused for lacking it. An
// unknown id and a malformed one both give 404, while a known path with the wrong method gives
// 405. The GET on replay gets 405 although its id is unknown too, so the method is judged before
// the record is looked up.
TEST(InspectorApi, ErrorsAreJsonWithTheirStatus) {
  Api api;
  struct Case {
    http::verb method;
    std::string target;
    http::status want;
  } cases[] = {
      {http::verb::get, "/api/requests?limit=0", http::status::bad_request},
      {http::verb::get, "/api/requests?limit=many", http::status::bad_request},
      {http::verb::get, "/api/requests/00000000000000ff", http::status::not_found},
      {http::verb::post, "/api/requests/00000000000000ff/replay", http::status::not_found},
      {http::verb::get, "/api/nothing", http::status::not_found},
      {http::verb::get, "/api/requests/xyz", http::status::not_found},
      {http::verb::post, "/api/tunnels", http::status::method_not_allowed},
      {http::verb::put, "/api/requests", http::status::method_not_allowed},
      {http::verb::get, "/api/requests/00000000000000ff/replay", http::status::method_not_allowed},
  };
  for (const auto& c : cases) {
    auto res = api.call(c.method, c.target);
    EXPECT_EQ(res.result(), c.want) << c.target;
    EXPECT_EQ(res[http::field::content_type], "application/json") << c.target;
    EXPECT_FALSE(json::parse(res.body()).at("error").as_string().empty()) << c.target;
  }
  // A 405 answer also names the methods the path does take.
  EXPECT_EQ(api.call(http::verb::put, "/api/requests")[http::field::allow], "GET, DELETE");
}

TEST(InspectorApi, ChangesNeedTheInspectorHeaderFromTheInspectorsOwnOrigin) {
  Api api;
  api.exchange(holvo::client::views::web::get("/kept"));
  // Just the id is needed, so there is no wait for the response to be filed.
  std::string id = idOf(api.get("/api/requests").at("requests").at(0));
  // No header at all, a foreign origin with the header, and the right address with another port.
  // The last shows that the port is part of the origin and that the header alone is not enough.
  const Fields refused[] = {
      {},
      {{"X-Holvo-Inspector", "1"}, {"Origin", "http://evil.example"}},
      {{"X-Holvo-Inspector", "1"}, {"Origin", "http://127.0.0.1:1"}},
  };
  for (const auto& fields : refused) {
    // The first target is spelled as a std::string so that both pairs have the same type; a braced
    // list in a range-for can't mix types.
    for (auto [method, target] : {std::pair{http::verb::delete_, std::string("/api/requests")},
                                  std::pair{http::verb::post, "/api/requests/" + id + "/replay"}}) {
      auto res = api.call(method, target, fields);
      EXPECT_EQ(res.result(), http::status::forbidden) << target;
      EXPECT_FALSE(json::parse(res.body()).at("error").as_string().empty());
    }
  }
  // A 403 could still be sent after the work was done, so the effects are checked as well: nothing
  // was replayed and the record is still listed.
  EXPECT_TRUE(api.inspector.ctl->Replays().empty());
  EXPECT_EQ(api.get("/api/requests").at("requests").as_array().size(), 1u);
  // Another host name is refused before any route (DNS rebinding).
  auto res = api.call(http::verb::get, "/api/requests", {{"Host", "evil.example:80"}});
  // The same GET succeeds with the proper Host, so the host name alone causes this refusal.
  EXPECT_EQ(res.result(), http::status::forbidden);
}

TEST(InspectorApi, ReplaysAsCapturedOrEdited) {
  Api api;
  api.exchange(holvo::client::views::web::get("/again", "x=1"));
  std::string id = idOf(api.get("/api/requests").at("requests").at(0));

  // With no body and no content type the captured request is sent again as it was. The answer is
  // 202, accepted, and not the replayed response.
  auto res = api.call(http::verb::post, "/api/requests/" + id + "/replay");
  EXPECT_EQ(res.result(), http::status::accepted) << res.body();
  EXPECT_EQ(json::parse(res.body()).at("replayed").as_string(), id);

  Fields edited = kInspectorHeader;
  // This media type is what marks the body as a complete edited request to send in place of the
  // captured one.
  edited["Content-Type"] = std::string(kEditedRequestType);
  const std::string bytes = "POST /edited HTTP/1.1\r\nHost: local.test\r\nContent-Length: 2\r\n\r\nhi";
  res = api.call(http::verb::post, "/api/requests/" + id + "/replay", edited, bytes);
  EXPECT_EQ(res.result(), http::status::accepted) << res.body();
  EXPECT_TRUE(json::parse(res.body()).at("edited").as_bool());

  // Not sent: another media type, and bytes that are no whole request.
  Fields plain = kInspectorHeader;
  plain["Content-Type"] = "text/plain";
  // The bytes are the ones accepted just above, so the refusal can come from the media type alone.
  EXPECT_EQ(api.call(http::verb::post, "/api/requests/" + id + "/replay", plain, bytes).result(),
            http::status::unsupported_media_type);
  // The extra x makes the body three bytes where Content-Length announces two.
  EXPECT_EQ(api.call(http::verb::post, "/api/requests/" + id + "/replay", edited, bytes + "x").result(),
            http::status::bad_request);

  auto replays = api.inspector.ctl->Replays();
  // Four calls were made, but the two refused ones must leave no replay behind.
  ASSERT_EQ(replays.size(), 2u);
  // rfind with position 0 tests for a prefix: the request line must carry the query again, and the
  // headers after it are left open.
  EXPECT_EQ(replays[0].payload.rfind("GET /again?x=1 HTTP/1.1\r\n", 0), 0u) << replays[0].payload;
  // The replay goes to the tunnel stored with the captured transaction, which the fixture sets to
  // kTunnel.
  EXPECT_EQ(replays[0].tunnel.PublicUrl, kTunnel.PublicUrl);
  // Edited bytes are passed on unchanged, not parsed and written anew.
  EXPECT_EQ(replays[1].payload, bytes);
}

TEST(InspectorApi, RefusesToReplayACutRequestWithTheReason) {
  Api api;
  auto big = holvo::client::views::web::get("/upload");
  big.Method = "POST";
  big.BodyBytes = "first part";
  // Announces 1 GiB while ten bytes were kept; a replay built from them would promise a body it
  // can't deliver.
  big.ContentLength = big.BodyLength = 1 << 30;
  big.BodyTruncated = true;
  api.exchange(big);
  std::string id = idOf(api.get("/api/requests").at("requests").at(0));
  auto res = api.call(http::verb::post, "/api/requests/" + id + "/replay");
  // The id is known and the call well formed, so the answer is a conflict with the record's state
  // and not a 400 or 404.
  EXPECT_EQ(res.result(), http::status::conflict);
  EXPECT_EQ(json::parse(res.body()).at("error").as_string(), kCutBodyRefusal);
  EXPECT_TRUE(api.inspector.ctl->Replays().empty());
}

TEST(InspectorApi, ClearEmptiesTheListsAndTellsOpenPages) {
  Api api;
  api.exchange(holvo::client::views::web::get("/before"));
  std::string id = idOf(api.get("/api/requests").at("requests").at(0));
  // Opened after /before was published, so the first message it reads below is /seen: earlier
  // records are not sent again to a new page.
  WsClient page(api.inspector.port);
  // The page is on the feed once it receives what is published after it.
  api.exchange(holvo::client::views::web::get("/seen"));
  EXPECT_EQ(json::parse(page.Read()).at("Req").at("MethodPath").as_string(), "GET /seen");

  auto res = api.call(http::verb::delete_, "/api/requests");
  EXPECT_EQ(res.result(), http::status::ok);
  // Both /before and /seen count. to_number is used because the parser stores a small positive
  // number as signed, which as_uint64 would not accept.
  EXPECT_EQ(json::parse(res.body()).at("cleared").to_number<std::uint64_t>(), 2u);
  // Comes straight after /seen on the same socket, so an open page learns of the clearing without
  // reloading.
  EXPECT_EQ(page.Read(), kClearMessage);
  EXPECT_TRUE(api.get("/api/requests").at("requests").as_array().empty());
  EXPECT_TRUE(api.payload().at("Txns").as_array().empty());
  api.get("/api/requests/" + id, http::status::not_found);
  // The replay store must be emptied along with the lists, or a cleared request could still be
  // sent by its id.
  EXPECT_EQ(api.call(http::verb::post, "/api/requests/" + id + "/replay").result(), http::status::not_found);
}

TEST(InspectorApi, ACrashInARouteAnswers500WithItsTraceAndEndsOnlyThatRequest) {
  Api api;
  // Has to be in place before the failing calls, since their log lines are checked inside the
  // loop.
  log::Capture logs(log::Level::Error);
  // Makes reading the controller's state fail, which both the page and the tunnel listing depend
  // on.
  api.inspector.ctl->stateFails = true;
  struct Case {
    std::string target, logged, type;
  };
  for (const Case& c : std::vector<Case>{{"/http/in", "HTTP web view failed: ", "text/plain"},
                                         {"/api/tunnels", "API request failed: ", "application/json"}}) {
    auto res = api.call(http::verb::get, c.target, {});
    EXPECT_EQ(res.result(), http::status::internal_server_error) << c.target;
    // Compares the start of the type so that a charset parameter may follow. Each route reports a
    // crash in its own format.
    EXPECT_TRUE(res[http::field::content_type].starts_with(c.type)) << c.target;
    EXPECT_NE(res.body().find("no state to give"), std::string::npos) << c.target << ": " << res.body();
    EXPECT_TRUE(logs.Contains(log::Level::Error, c.logged)) << c.target;
  }
  api.inspector.ctl->stateFails = false;
  // The same inspector answers normally once the state can be read again, so the failures ended
  // neither the server nor the route.
  EXPECT_EQ(api.get("/api/tunnels").at("status").as_string(), "online");
}

}  // namespace
}  // namespace holvo::client::views::web
