#include "server/mux_hub.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/mem_conn.h"

namespace holvo::server {
namespace {

namespace asio = boost::asio;

struct QuietLink : ControlLink {
  void RequestProxy() override {}
  void Close() override {}
};

// Visitors who come at once spread over the connections: a stream promised
// counts before its Open has run. Among equals the first is taken, so that
// visitors one after another keep to one connection.
TEST(MuxHub, TakesTheConnectionWithTheFewestOpenAndPromisedStreams) {
  asio::io_context io;
  auto first = mux::Session::New(test::NewMemConnPair(io.get_executor()).first, mux::Session::Role::kOpener);
  auto second = mux::Session::New(test::NewMemConnPair(io.get_executor()).first, mux::Session::Role::kOpener);
  MuxHub hub;
  QuietLink link;
  std::string token = hub.Offer(&link, 2);
  ASSERT_TRUE(hub.Admit(token, first));
  ASSERT_TRUE(hub.Admit(token, second));

  EXPECT_EQ(hub.Take(), first);
  EXPECT_EQ(hub.Take(), second);  // first has a stream promised already
  EXPECT_EQ(hub.Take(), first);   // one each: the first again
  EXPECT_EQ(first->Load(), 2u);
  EXPECT_EQ(second->Load(), 1u);
}

}  // namespace
}  // namespace holvo::server
