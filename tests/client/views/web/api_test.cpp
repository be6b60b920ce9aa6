/*
 * Calls the JSON API's helper functions directly, with no server or socket. ParseApiPath and
 * ParseLimit turn a request target into a route, an id and a count; CheckEditedRequest judges the
 * bytes of an edited replay; TunnelsJson and JsonError write answers. The tests share no state,
 * and the table-driven ones stream the input into the failure message, so a failing row can be
 * told from its neighbours.
 */
#include "client/views/web/api.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace holvo::client::views::web {
namespace {

// The id is filled just for kRequest and kReplay. A refused path must leave it empty even when its
// id segment is well formed, as in the row ending in /other.
TEST(ParseApiPath, RoutesAndIds) {
  struct Case {
    std::string path;
    ApiRoute::Kind kind;
    std::string id;
  } cases[] = {
      {"/api/tunnels", ApiRoute::kTunnels, ""},
      {"/api/requests", ApiRoute::kRequests, ""},
      {"/api/requests/00ff12ab00ff12ab", ApiRoute::kRequest, "00ff12ab00ff12ab"},
      {"/api/requests/00ff12ab00ff12ab/replay", ApiRoute::kReplay, "00ff12ab00ff12ab"},
      {"/api/requests/00ff12ab00ff12ab/other", ApiRoute::kNone, ""},
      {"/api/requests/not-an-id", ApiRoute::kNone, ""},
      {"/api/requests/ABCDEF", ApiRoute::kNone, ""},  // ids are lower-case
      {"/api/requests/", ApiRoute::kNone, ""},
      {"/api/tunnels/", ApiRoute::kNone, ""},
      {"/api/", ApiRoute::kNone, ""},
      {"/http/in", ApiRoute::kNone, ""},
  };
  for (const auto& c : cases) {
    auto route = ParseApiPath(c.path);
    EXPECT_EQ(route.kind, c.kind) << c.path;
    EXPECT_EQ(route.id, c.id) << c.path;
  }
}

// A missing limit gives the default, while one that is present but unusable gives nullopt, so a
// caller can tell "not asked" from "asked wrongly". The run of nines is more than a 64-bit size_t
// holds and must be refused, not wrapped.
TEST(ParseLimit, WholeNumbersFromOneUp) {
  struct Case {
    std::string query;
    std::optional<std::size_t> want;
  } cases[] = {
      {"", kApiDefaultLimit}, {"limit=5", 5},           {"x=1&limit=1", 1},   {"limit=0", std::nullopt},
      {"limit=-1", std::nullopt}, {"limit=2x", std::nullopt}, {"limit=", std::nullopt},
      {"limit=99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLimit(c.query), c.want) << c.query;
}

TEST(TunnelsJson, StatusAndOneObjectPerTunnel) {
  std::vector<mvc::Tunnel> tunnels = {
      {"https://web.example.test", nullptr, "127.0.0.1:3000"},
      {"tcp://example.test:9000", nullptr, "localhost:22"},
  };
  // The name is the first label of the public host plus the protocol: web.example.test over https
  // gives web-https. The comparison is on exact text, so the order of members counts too.
  EXPECT_EQ(TunnelsJson(mvc::ConnOnline, tunnels),
            R"({"status":"online","tunnels":[)"
            R"({"name":"web-https","url":"https://web.example.test","protocol":"https","local_addr":"127.0.0.1:3000"},)"
            R"({"name":"example-tcp","url":"tcp://example.test:9000","protocol":"tcp","local_addr":"localhost:22"}]})");
  // No tunnels still gives an empty array, so a reader can loop over the member without a null
  // check.
  EXPECT_EQ(TunnelsJson(mvc::ConnReconnecting, {}), R"({"status":"reconnecting","tunnels":[]})");
}

TEST(CheckEditedRequest, OneWholeRequestOnly) {
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi", true},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", true},
      // A body longer or shorter than announced: the service would wait, or
      // take the rest for another request.
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhi", false},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nhi", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"not http at all\r\n\r\n", false},
      {"", false},
  };
  // CheckEditedRequest returns an empty result for acceptance, hence empty() is compared with ok.
  for (const auto& c : cases) EXPECT_EQ(CheckEditedRequest(c.bytes).empty(), c.ok) << c.bytes;
}

TEST(JsonError, ErrorMemberAndStatus) {
  Response res;
  JsonError(res, http::status::not_found, "no \"such\" request");
  EXPECT_EQ(res.result(), http::status::not_found);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  // Parsing the body back shows that the quotes in the message were escaped; unescaped, they would
  // end the JSON string early.
  EXPECT_EQ(boost::json::parse(res.body()).at("error").as_string(), "no \"such\" request");
}

}  // namespace
}  // namespace holvo::client::views::web
