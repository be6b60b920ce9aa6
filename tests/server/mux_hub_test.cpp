#include "server/mux_hub.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>

#include "support/mem_conn.h"

namespace holvo::server {
namespace {

struct NoControl final : ControlLink {
  void RequestProxy() override {}
  void Close() override {}
};

// Visitors that come at once see the same stream counts (none has opened
// its stream yet): they still go to every connection in turn.
TEST(MuxHub, VisitorsThatComeAtOnceSpreadOverTheConnections) {
  boost::asio::io_context io;
  NoControl control;
  MuxHub hub;
  constexpr std::size_t kConnections = 4;
  std::string token = hub.Offer(&control, kConnections);
  std::vector<test::MemConnPtr> peers;
  for (std::size_t i = 0; i < kConnections; ++i) {
    auto [ours, theirs] = test::NewMemConnPair(io.get_executor());
    peers.push_back(theirs);
    ASSERT_TRUE(hub.Admit(token, mux::Session::New(ours, mux::Session::Role::kOpener)));
  }
  for (int round = 0; round < 2; ++round) {
    std::set<mux::Session*> picked;
    for (std::size_t i = 0; i < kConnections; ++i) picked.insert(hub.Pick().get());
    EXPECT_EQ(picked.size(), kConnections) << "round " << round;
    EXPECT_EQ(picked.count(nullptr), 0u);
  }
  hub.Withdraw(&control);
  EXPECT_EQ(hub.Pick(), nullptr);
}

}  // namespace
}  // namespace holvo::server
