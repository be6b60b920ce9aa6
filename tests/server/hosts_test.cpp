/*
 * Feeds fixed inputs to the string helpers that a visitor's request and a tunnel's public address
 * depend on, and compares the exact results. No server, socket or event loop takes part, so a
 * failure here points at the parsing itself.
 */
#include "server/hosts.h"

#include <gtest/gtest.h>

#include "server/http_front.h"

namespace holvo::server {
namespace {

TEST(HostsTest, Names) {
  struct Case {
    std::string in;
    // What each of the two normalizers must return for the same input; nullopt means that it
    // refuses the name.
    std::optional<std::string> subdomain, hostname;
  };
  const std::vector<Case> cases = {
      {"Demo", "demo", "demo"},
      {"my-app2", "my-app2", "my-app2"},
      {"-edge", std::nullopt, std::nullopt},
      {"edge-", std::nullopt, std::nullopt},
      {"under_score", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {std::string(63, 'a'), std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), std::nullopt, std::nullopt},
      {"www.Example.com", std::nullopt, "www.example.com"},
      {"example.com.", std::nullopt, "example.com"},
      {"a..b", std::nullopt, std::nullopt},
      {"<script>", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeSubdomain(c.in), c.subdomain) << c.in;
    EXPECT_EQ(NormalizeHostname(c.in), c.hostname) << c.in;
  }
}

TEST(HostsTest, HostOfHeader) {
  EXPECT_EQ(HostOfHeader("Demo.Localhost:8080"), "demo.localhost");
  EXPECT_EQ(HostOfHeader("demo.localhost."), "demo.localhost");
  EXPECT_EQ(HostOfHeader("demo.localhost"), "demo.localhost");
  // The colons inside the brackets belong to the IPv6 address; only what follows the closing
  // bracket is a port.
  EXPECT_EQ(HostOfHeader("[::1]:8080"), "[::1]");
  EXPECT_EQ(HostOfHeader("[::1]"), "[::1]");
  EXPECT_EQ(HostOfHeader("[FE80::1]:80"), "[fe80::1]");
}

TEST(HostsTest, Urls) {
  PublicPorts custom{"localhost", 8080, 8443};
  PublicPorts standard{"example.com", 80, 443};
  EXPECT_EQ(HostUrl(custom, "http", "demo.localhost"), "http://demo.localhost:8080");
  EXPECT_EQ(HostUrl(custom, "https", "demo.localhost"), "https://demo.localhost:8443");
  // A scheme's default port is left out, 80 for http and 443 for https, while 8080 and 8443 above
  // must appear.
  EXPECT_EQ(HostUrl(standard, "http", "a.example.com"), "http://a.example.com");
  EXPECT_EQ(HostUrl(standard, "https", "a.example.com"), "https://a.example.com");
  EXPECT_EQ(TcpUrl(standard, 5000), "tcp://example.com:5000");
}

TEST(HostsTest, BasicCredentials) {
  EXPECT_EQ(BasicCredentials("Basic dXNlcjpwYXNz"), "user:pass");
  EXPECT_EQ(BasicCredentials("basic dTpw"), "u:p");
  EXPECT_EQ(BasicCredentials("Basic dTpwMQ=="), "u:p1");
  EXPECT_EQ(BasicCredentials("Basic dTpwMTI="), "u:p12");
  EXPECT_EQ(BasicCredentials("Bearer dXNlcjpwYXNz"), std::nullopt);
  EXPECT_EQ(BasicCredentials("Basic not*base64"), std::nullopt);
  // Three characters are no whole base64 group of four, so nothing is decoded.
  EXPECT_EQ(BasicCredentials("Basic abc"), std::nullopt);
  EXPECT_EQ(BasicCredentials("Basic "), std::nullopt);
}

}  // namespace
}  // namespace holvo::server
