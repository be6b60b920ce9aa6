/*
 * Pins down how address text becomes host, port and endpoint, and how a listening socket is opened
 * on the result. The parsing tests are tables that compare exact results and exact error messages,
 * so a reworded message fails here. The strict split demands a port, while the lenient one accepts
 * its absence and reports no error. The last test binds real loopback sockets.
 */
#include "conn/address.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <sstream>
#include <vector>

#include "conn/listen.h"

namespace holvo::conn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(SplitHostPortTest, SplitsEveryFormAndJoinsItBack) {
  struct Case {
    std::string addr, host, port;
  };
  for (const Case& c : std::vector<Case>{{"example.com:443", "example.com", "443"},
                                         {"[::1]:8080", "::1", "8080"},
                                         {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
                                         {":80", "", "80"},
                                         {"[]:80", "", "80"},
                                         {"host:", "host", ""}}) {
    // Both outputs start with stale text, so a split that leaves an empty host or port unassigned
    // fails the comparison.
    std::string host = "left over", port = "left over";
    EXPECT_FALSE(SplitHostPort(c.addr, host, port)) << c.addr;
    EXPECT_EQ(c.host, host) << c.addr;
    EXPECT_EQ(c.port, port) << c.addr;
    // "[]:80" splits into an empty host and "80", exactly like ":80", so joining gives ":80" and
    // the brackets cannot come back.
    if (c.addr != "[]:80") EXPECT_EQ(c.addr, JoinHostPort(host, port));
  }
}

TEST(SplitHostPortTest, NamesWhatIsWrong) {
  struct Case {
    std::string addr, error;
  };
  // The empty address is the one case whose message carries no "address ..." prefix. A bare "::1"
  // counts as having too many colons, not as lacking a port, because an IPv6 host has to stand in
  // brackets here.
  for (const Case& c : std::vector<Case>{
           {"", "missing port in address"},
           {"example.com", "address example.com: missing port in address"},
           {"[::1]", "address [::1]: missing port in address"},
           {"[::1]x:80", "address [::1]x:80: missing port in address"},
           {"::1", "address ::1: too many colons in address"},
           {"::1:80", "address ::1:80: too many colons in address"},
           {"[::1]:80:1", "address [::1]:80:1: too many colons in address"},
           {"[::1:80", "address [::1:80: missing ']' in address"},
           {"a[b:80", "address a[b:80: unexpected '[' in address"},
           {"a]b:80", "address a]b:80: unexpected ']' in address"},
           {"host:8[0", "address host:8[0: unexpected '[' in address"},
       }) {
    std::string host, port;
    EXPECT_EQ(c.error, SplitHostPort(c.addr, host, port).Message()) << c.addr;
  }
}

TEST(ParsePortTest, TakesDecimalPortsOnly) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  // Zero is a valid port and distinct from nullopt. "08080" is read as decimal despite its leading
  // zero. Values past 65535 must be refused and not wrapped: cut to 16 bits, 65536 would become 0
  // and 123456 would become 57920.
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"80", 80},
                                         {"08080", 8080},
                                         {"65535", 65535},
                                         {"65536", std::nullopt},
                                         {"99999", std::nullopt},
                                         {"123456", std::nullopt},
                                         {"", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"+80", std::nullopt},
                                         {" 80", std::nullopt},
                                         {"http", std::nullopt}}) {
    EXPECT_EQ(c.port, ParsePort(c.text)) << c.text;
  }
}

TEST(SplitHostOptionalPortTest, LeavesThePortOutWhenAbsent) {
  struct Case {
    std::string hostport, host, port;
  };
  // Input that the strict split refuses comes back as a host with an empty port. "::1" stays
  // whole, since its last group must not be taken for a port, and the malformed "[::1]x" keeps
  // even its brackets.
  for (const Case& c : std::vector<Case>{{"example.com:8080", "example.com", "8080"},
                                         {"example.com", "example.com", ""},
                                         {"[::1]:80", "::1", "80"},
                                         {"[::1]", "::1", ""},
                                         {"::1", "::1", ""},
                                         {"", "", ""},
                                         {"[::1]x", "[::1]x", ""}}) {
    HostPort split = SplitHostOptionalPort(c.hostport);
    EXPECT_EQ(c.host, split.host) << c.hostport;
    EXPECT_EQ(c.port, split.port) << c.hostport;
  }
}

TEST(ResolveListenAddressTest, ReadsHostsAndPorts) {
  struct Case {
    std::string addr;
    std::string endpoint;  // or the error
  };
  // An empty host means the IPv6 wildcard address, and port 0 is accepted. An empty port or a
  // service name such as "http" is an error here, although SplitHostPort itself lets "host:"
  // through.
  for (const Case& c : std::vector<Case>{
           {":8080", "[::]:8080"},
           {"127.0.0.1:80", "127.0.0.1:80"},
           {"[::1]:0", "[::1]:0"},
           {"127.0.0.1", "address 127.0.0.1: missing port in address"},
           {"127.0.0.1:99999", "address 127.0.0.1:99999: invalid port \"99999\""},
           {"127.0.0.1:http", "address 127.0.0.1:http: invalid port \"http\""},
           {"127.0.0.1:", "address 127.0.0.1:: invalid port \"\""},
       }) {
    auto resolved = ResolveListenAddress(c.addr);
    // The endpoint column holds the expected error for failing cases, so an unexpected failure
    // shows up as a mismatch between the endpoint and the message.
    if (resolved.err) {
      EXPECT_EQ(c.endpoint, resolved.err.Message()) << c.addr;
      continue;
    }
    std::ostringstream shown;
    shown << resolved.value;
    EXPECT_EQ(c.endpoint, shown.str()) << c.addr;
  }
}

TEST(ListenTest, BindsAndNamesATakenAddress) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, so the test does not depend on a fixed one being
  // available.
  auto first = Listen(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_FALSE(first.err) << first.err.Message();
  std::uint16_t port = first.value.local_endpoint().port();
  EXPECT_NE(0, port);

  // The first acceptor is still open, so binding its exact endpoint again has to fail, and the
  // message must name the address and the chosen port.
  auto second = Listen(io.get_executor(), first.value.local_endpoint());
  EXPECT_EQ("listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use",
            second.err.Message());
  EXPECT_FALSE(second.value.is_open());
}

}  // namespace
}  // namespace holvo::conn
