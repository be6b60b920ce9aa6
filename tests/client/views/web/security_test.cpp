#include "client/views/web/security.h"

#include <gtest/gtest.h>

namespace holvo::client::views::web {
namespace {

TEST(IsLocalInspectorHost, AcceptsOnlyTheInspectorsOwnNames) {
  struct {
    std::string host, inspect;
    bool want;
  } cases[] = {
      {"127.0.0.1:4040", "127.0.0.1:4040", true},
      {"LOCALHOST:4040", "127.0.0.1:4040", true},
      {"localhost:4041", "127.0.0.1:4040", false},
      {"localhost", "127.0.0.1:80", true},
      {"[::1]:4040", "127.0.0.1:4040", true},
      {"10.0.0.7:9999", "0.0.0.0:4040", true},
      {"mybox:4040", "mybox:4040", true},
      {"evil.example:4040", "127.0.0.1:4040", false},
      {"127.0.0.1.evil.example:4040", "127.0.0.1:4040", false},
      {"localhost.evil.example:4040", "127.0.0.1:4040", false},
      {"", "127.0.0.1:4040", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalInspectorHost(c.host, c.inspect), c.want) << c.host;
}

TEST(IsTunnelHost, MatchesPublicHostNames) {
  std::vector<std::string> urls = {"https://abc.tunnel.example", "http://shop.example:8080"};
  EXPECT_TRUE(IsTunnelHost("abc.tunnel.example", urls));
  EXPECT_TRUE(IsTunnelHost("ABC.tunnel.example:443", urls));
  EXPECT_TRUE(IsTunnelHost("shop.example:8080", urls));
  EXPECT_FALSE(IsTunnelHost("tunnel.example", urls));
  EXPECT_FALSE(IsTunnelHost("abc.tunnel.example", {}));
}

TEST(IsLocalInspectorHost, AcceptsTheMachinesNamesWhenGiven) {
  const std::vector<std::string> names = {"mybox", "mybox.lan.example"};
  struct {
    std::string host;
    bool want;
  } cases[] = {
      {"mybox:4040", true},       {"MYBOX.lan.example:4040", true}, {"mybox:4041", false},
      {"mybox", false},           {"otherbox:4040", false},         {"mybox.evil.example:4040", false},
      {"192.168.1.9:4040", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalInspectorHost(c.host, "0.0.0.0:4040", names), c.want) << c.host;
  EXPECT_FALSE(IsLocalInspectorHost("mybox:4040", "0.0.0.0:4040"));
}

TEST(IsLoopbackAddr, OnlyLoopbackAddressesAndLocalhost) {
  for (std::string addr : {"127.0.0.1:4040", "127.1.2.3:1", "[::1]:4040", "localhost:4040"}) {
    EXPECT_TRUE(IsLoopbackAddr(addr)) << addr;
  }
  for (std::string addr : {"0.0.0.0:4040", ":4040", "[::]:4040", "192.168.1.9:4040", "mybox:4040"}) {
    EXPECT_FALSE(IsLoopbackAddr(addr)) << addr;
  }
}

TEST(ParseOrigin, ReadsOnlyWholeOrigins) {
  struct {
    std::string text;
    std::optional<Origin> want;
  } cases[] = {
      {"http://127.0.0.1:4040", Origin{"http", "127.0.0.1", 4040}},
      {"HTTP://LocalHost", Origin{"http", "localhost", 80}},
      {"https://abc.tunnel.example", Origin{"https", "abc.tunnel.example", 443}},
      {"http://[::1]:4040", Origin{"http", "::1", 4040}},
      {"http://[0:0:0:0:0:0:0:1]", Origin{"http", "::1", 80}},
      {"http://127.0.0.1.evil.example", Origin{"http", "127.0.0.1.evil.example", 80}},
      {"http://localhost.evil", Origin{"http", "localhost.evil", 80}},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"file:///tmp/x.html", std::nullopt},
      {"ws://127.0.0.1:4040", std::nullopt},
      {"http://", std::nullopt},
      {"http://localhost.", std::nullopt},
      {"http://localhost.:4040", std::nullopt},
      {"http://127.0.0.1./", std::nullopt},
      {"http://evil@127.0.0.1:4040", std::nullopt},
      {"http://127.0.0.1:4040@evil.example", std::nullopt},
      {"http://127.0.0.1:4040/", std::nullopt},
      {"http://127.0.0.1:4040?x", std::nullopt},
      {"http://127.0.0.1:4040#x", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:4040 ", std::nullopt},
      {"http://[::1]x", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]:", std::nullopt},
      {"http://[::1]:80:80", std::nullopt},
      {"http://localhost:80:80", std::nullopt},
      {"http://::1", std::nullopt},
      {"http://[fe80::1%25eth0]", std::nullopt},
      {"http://%6cocalhost:4040", std::nullopt},
      {"http://local_host", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOrigin(c.text), c.want) << c.text;
}

TEST(ServedOrigins, TheHostAndTheTunnelsOnIt) {
  std::vector<std::string> urls = {"https://abc.tunnel.example", "http://abc.tunnel.example:8080",
                                   "http://other.example"};
  EXPECT_EQ(ServedOrigins("127.0.0.1:4040", urls), (std::vector<Origin>{{"http", "127.0.0.1", 4040}}));
  EXPECT_EQ(ServedOrigins("[::1]:4040", urls), (std::vector<Origin>{{"http", "::1", 4040}}));
  EXPECT_EQ(ServedOrigins("ABC.tunnel.example", urls),
            (std::vector<Origin>{{"http", "abc.tunnel.example", 80}, {"https", "abc.tunnel.example", 443}}));
  EXPECT_EQ(ServedOrigins("abc.tunnel.example:8080", urls),
            (std::vector<Origin>{{"http", "abc.tunnel.example", 8080}}));
  EXPECT_TRUE(ServedOrigins("127.0.0.1:4040/x", urls).empty());
  EXPECT_TRUE(ServedOrigins("", urls).empty());
}

TEST(IsSameOrigin, AcceptsOnlyTheInspectorsPages) {
  struct {
    std::string host, origin, referer;
    bool want;
  } cases[] = {
      {"127.0.0.1:4040", "", "", true},
      {"127.0.0.1:4040", "http://127.0.0.1:4040", "", true},
      {"127.0.0.1:4040", "http://127.0.0.1:4040", "http://evil.example/", true},  // Origin decides when present
      {"127.0.0.1:4040", "", "http://127.0.0.1:4040/http/in#x", true},
      {"localhost:4040", "http://LOCALHOST:4040", "", true},
      {"127.0.0.1", "http://127.0.0.1", "", true},
      {"127.0.0.1", "http://127.0.0.1:80", "", true},
      {"[::1]:4040", "http://[::1]:4040", "", true},
      {"127.0.0.1:4040", "http://evil.example", "", false},
      {"127.0.0.1:4040", "http://127.0.0.1:4041", "", false},
      {"127.0.0.1:4040", "https://127.0.0.1:4040", "", false},
      {"127.0.0.1:4040", "null", "", false},
      {"127.0.0.1:4040", "", "http://evil.example/http/in", false},
      {"127.0.0.1:4040", "file:///tmp/x.html", "", false},
      // Look-alikes of the inspector's own origin.
      {"127.0.0.1", "http://127.0.0.1.evil.example", "", false},
      {"localhost", "http://localhost.evil", "", false},
      {"127.0.0.1", "", "http://127.0.0.1.evil.example/x", false},
      {"127.0.0.1:4040", "http://127.0.0.1:4040@evil.example", "", false},
      {"127.0.0.1:4040", "http://evil.example@127.0.0.1:4040", "", false},
      {"127.0.0.1:4040", "", "http://evil.example@127.0.0.1:4040/http/in", false},
      {"localhost", "http://localhost.", "", false},
      {"localhost.", "http://localhost.", "", false},
      {"[::1]:4040", "http://[::1].evil.example:4040", "", false},
      {"[::1]:4040", "http://[::2]:4040", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSameOrigin(c.origin, c.referer, ServedOrigins(c.host, {})), c.want)
        << c.host << " " << c.origin << " " << c.referer;
  }
}

TEST(CheckStateChange, NeedsTheHeaderAndTheInspectorsOrigin) {
  auto served = ServedOrigins("127.0.0.1:4040", {});
  auto request = [](std::vector<std::pair<std::string, std::string>> fields) {
    Request req{http::verb::post, "/http/in/replay", 11};
    for (auto& [name, value] : fields) req.set(name, value);
    return req;
  };
  EXPECT_EQ(CheckStateChange(request({{"X-Holvo-Inspector", "1"}}), served), "");
  EXPECT_EQ(CheckStateChange(request({{"x-holvo-inspector", ""}, {"Origin", "http://127.0.0.1:4040"}}), served), "");
  EXPECT_EQ(CheckStateChange(request({}), served), "403 Forbidden: missing X-Holvo-Inspector header\n");
  EXPECT_EQ(CheckStateChange(request({{"Origin", "http://127.0.0.1:4040"}}), served),
            "403 Forbidden: missing X-Holvo-Inspector header\n");
  EXPECT_EQ(CheckStateChange(request({{"X-Holvo-Inspector", "1"}, {"Origin", "http://127.0.0.1.evil.example"}}),
                             served),
            "403 Forbidden: cross-site replay\n");
}

}  // namespace
}  // namespace holvo::client::views::web
