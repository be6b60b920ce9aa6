#include "client/views/web/security.h"

#include <gtest/gtest.h>

namespace holvo::web {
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

TEST(IsSameOrigin, AcceptsOnlyTheInspectorsPages) {
  struct {
    std::string origin, referer;
    bool want;
  } cases[] = {
      {"", "", true},
      {"http://127.0.0.1:4040", "", true},
      {"http://127.0.0.1:4040", "http://evil.example/", true},  // Origin decides when present
      {"", "http://127.0.0.1:4040/http/in#x", true},
      {"http://evil.example", "", false},
      {"http://127.0.0.1:4041", "", false},
      {"null", "", false},
      {"", "http://evil.example/http/in", false},
      {"file:///tmp/x.html", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsSameOrigin(c.origin, c.referer, "127.0.0.1:4040"), c.want) << c.origin << c.referer;
}

}  // namespace
}  // namespace holvo::web
