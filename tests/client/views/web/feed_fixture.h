// A WebHttpView on a live inspector, fed by a capture hub the test
// publishes into: requests and responses as the HTTP capture announces them.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "client/views/web/http.h"
#include "client/views/web/web_fixture.h"
#include "proto/http.h"

namespace holvo::client::views::web {

using namespace test;
namespace http = beast::http;
namespace json = boost::json;

inline const mvc::Tunnel kTunnel{"https://abc.tunnel.example", nullptr, "127.0.0.1:8080"};

inline proto::HttpRequest get(std::string path, std::string query = "") {
  proto::HttpRequest r;
  r.Method = "GET";
  r.URL = {"http", "local.test", path, "", query};
  r.Host = "local.test";
  r.RequestURI = query.empty() ? path : path + "?" + query;
  r.header = {{"Accept", {"*/*"}}};
  return r;
}

inline std::shared_ptr<proto::HttpTxn> requestSnapshot(proto::HttpRequest req) {
  auto t = std::make_shared<proto::HttpTxn>();
  t->Req = std::make_shared<proto::HttpRequest>(std::move(req));
  t->Start = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  t->ConnUserCtx = mvc::ConnectionContext{kTunnel, "1.2.3.4:5678"};
  return t;
}

// The second publication: the same transaction with its response.
inline std::shared_ptr<proto::HttpTxn> responseSnapshot(const std::shared_ptr<proto::HttpTxn>& first,
                                                 std::string body, std::string type = "application/json") {
  auto resp = std::make_shared<proto::HttpResponse>();
  resp->Status = "200 OK";
  resp->StatusCode = 200;
  resp->header = {{"Content-Type", {type}}};
  resp->ContentLength = static_cast<std::int64_t>(body.size());
  resp->BodyBytes = body;
  resp->BodyLength = resp->ContentLength;
  auto t = std::make_shared<proto::HttpTxn>(*first);  // shares UserCtx
  t->Resp = resp;
  t->Duration = 1234567;
  return t;
}

struct Feed {
  Inspector inspector;
  // Unqueued: each publication has reached the view when it returns.
  std::shared_ptr<proto::Http> capture = proto::NewHttp(0);
  mvc::ViewPtr view = inspector.view->NewHttpView(capture);

  Feed() { waitSubscribed(); }
  explicit Feed(ReplayLimits limits) : view(newWebHttpView(inspector.ctl, inspector.view, capture, limits)) {
    waitSubscribed();
  }

  // As the capture does: prepared on the way, then published.
  void publish(std::shared_ptr<proto::HttpTxn> t) {
    capture->Prepare(*t);
    auto hub = capture->Txns;
    Await(hub->In(std::make_shared<const std::vector<proto::HttpTxnPtr>>(1, std::move(t))));
  }

  // The update task subscribes in a task of its own. A transaction that
  // the hub took before a later one was taken has reached every listener,
  // so a probe that comes back marked tells that the task is listening.
  void waitSubscribed() {
    for (int i = 0; i < 10000; ++i) {
      auto probe = requestSnapshot(get("/probe"));
      publish(probe);
      publish(requestSnapshot(get("/probe")));
      publish(requestSnapshot(get("/probe")));
      if (probe->UserCtx->has_value()) return;
    }
    FAIL() << "the feed never subscribed";
  }

  // One complete transaction, as the capture publishes it.
  void exchange(proto::HttpRequest req, std::string body = "{\"ok\":true}") {
    auto first = requestSnapshot(std::move(req));
    publish(first);
    publish(responseSnapshot(first, std::move(body)));
  }

  json::value payload() {
    auto res = Get(inspector.port, "/http/in");
    EXPECT_EQ(res.result(), http::status::ok) << res.body();
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    const std::string& page = res.body();
    const std::string_view open = "<script id=\"payload\" type=\"application/json\">";
    auto at = page.find(open);
    auto end = page.find("</script>", at);
    if (at == std::string::npos || end == std::string::npos)
      throw std::runtime_error("no payload in the page");
    at += open.size();
    // The data block holds the payload as a JSON string.
    return json::parse(json::parse(page.substr(at, end - at)).as_string());
  }

  // As the inspector's page sends it: a form post with the inspector's
  // header.
  http::response<http::string_body> replay(const std::string& id, Fields fields = {}) {
    fields["Content-Type"] = "application/x-www-form-urlencoded";
    fields.try_emplace("X-Holvo-Inspector", "1");
    return Fetch(inspector.port, http::verb::post, "/http/in/replay", fields, "txnid=" + id);
  }
};


}  // namespace holvo::client::views::web
