#include "client/views/web/router.h"

#include <gtest/gtest.h>

#include "support/run_async.h"

namespace holvo::client::views::web {
namespace {

TEST(CleanPath, GivesTheCanonicalForm) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"},
      {"/../..", "/"},
      {"/static/../page.html", "/page.html"},
      {"a/b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/static/", "/static/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Each route answers with its own pattern, so the choice shows in the body.
void addRoutes(Router& r) {
  for (std::string p : {"/", "/_ws", "/static/", "/http/in", "/http/in/replay"}) {
    r.Handle(p, [p](Exchange& ex) -> boost::asio::awaitable<void> {
      ex.response.body() = p;
      co_return;
    });
  }
}

TEST(Router, LongestPatternWinsAndOddPathsAreRedirected) {
  struct {
    std::string target;
    int status;
    std::string want;  // the route's pattern, or the Location of a redirect
  } cases[] = {
      {"/", 200, "/"},
      {"/anything", 200, "/"},
      {"/http/in", 200, "/http/in"},
      {"/http/in/", 200, "/"},
      {"/http/in/replay?txnid=1", 200, "/http/in/replay"},
      {"/static/js/a.js", 200, "/static/"},
      {"/_ws", 200, "/_ws"},
      {"/_ws/x", 200, "/"},
      {"/static", 301, "/static/"},
      {"/static?v=2", 301, "/static/?v=2"},
      {"/a//b?x=1", 301, "/a/b?x=1"},
      {"/static/../page.html", 301, "/page.html"},
      {"/static/./js/../../tls/x.crt", 301, "/tls/x.crt"},
      {"//static/js/a.js", 301, "/static/js/a.js"},
      {"//static/js/a.js?v=1", 301, "/static/js/a.js?v=1"},
      {"///http//in", 301, "/http/in"},
  };
  Router r;
  addRoutes(r);
  test::RunAsync([&](auto) -> boost::asio::awaitable<void> {
    for (const auto& c : cases) {
      Exchange ex;
      ex.request.target(c.target);
      co_await r.Serve(ex);
      EXPECT_EQ(ex.response.result_int(), c.status) << c.target;
      if (c.status == 301) {
        EXPECT_EQ(ex.response[http::field::location], c.want) << c.target;
      } else {
        EXPECT_EQ(ex.response.body(), c.want) << c.target;
      }
    }
  });
}

TEST(Router, WithoutARouteAnswers404) {
  Router r;
  test::RunAsync([&](auto) -> boost::asio::awaitable<void> {
    Exchange ex;
    ex.request.target("/x");
    co_await r.Serve(ex);
    EXPECT_EQ(ex.response.result(), http::status::not_found);
  });
}

}  // namespace
}  // namespace holvo::client::views::web
