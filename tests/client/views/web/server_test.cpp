#include "client/views/web/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/views/web/web_fixture.h"

namespace holvo::client::views::web {
namespace {

using namespace test;

Handler answerNothing() {
  return [](Exchange&) -> asio::awaitable<void> { co_return; };
}

TEST(InspectorServer, ListensOnTheAddressOrSaysWhyNot) {
  util::StartIoThreads(2);
  Server first(answerNothing());
  ASSERT_FALSE(Await(first.Listen("127.0.0.1:0"))) << "a free port on loopback";
  std::string taken = "127.0.0.1:" + std::to_string(first.LocalEndpoint().port());

  struct Case {
    std::string addr, error;
  };
  for (const Case& c : std::vector<Case>{
           {taken, "listen tcp " + taken + ": Address already in use"},
           {"nope", "listen tcp: address nope: missing port in address"},
           {":99999", "listen tcp :99999: invalid port"},
           {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
       }) {
    Server server(answerNothing());
    util::Error err = Await(server.Listen(c.addr));
    EXPECT_EQ(c.error, err.Message()) << c.addr;
    EXPECT_EQ(server.LocalEndpoint().port(), 0) << c.addr;
  }
}

}  // namespace
}  // namespace holvo::client::views::web
