#include "server/mux_hub.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "support/mem_conn.h"

namespace holvo::server {
namespace {

namespace asio = boost::asio;

struct QuietLink : ControlLink {
  void RequestProxy() override {}
  void Close() override {}
};

// Visitors who come at once spread over the connections (a stream promised
// counts before its Open has run), and among equals a visitor gets the one
// on its own loop, so that it need not move.
TEST(MuxHub, TakesTheLeastLoadedConnectionAndAmongEqualsTheOneOnTheVisitorsLoop) {
  asio::io_context io;
  asio::any_io_executor loopA = asio::make_strand(io), loopB = asio::make_strand(io);
  auto onA = mux::Session::New(test::NewMemConnPair(loopA).first, mux::Session::Role::kOpener);
  auto onB = mux::Session::New(test::NewMemConnPair(loopB).first, mux::Session::Role::kOpener);
  MuxHub hub;
  QuietLink link;
  std::string token = hub.Offer(&link, 2);
  ASSERT_TRUE(hub.Admit(token, onA));
  ASSERT_TRUE(hub.Admit(token, onB));

  EXPECT_EQ(hub.Take(loopB), onB);
  EXPECT_EQ(hub.Take(loopB), onA);  // onB has a stream promised already
  EXPECT_EQ(hub.Take(loopA), onA);  // one each: the visitor's own loop
  EXPECT_EQ(onA->Load(), 2u);
  EXPECT_EQ(onB->Load(), 1u);
}

}  // namespace
}  // namespace holvo::server
