#include "server/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/secret.h"

namespace holvo::server {
namespace {

using std::chrono::seconds;

// The registry's only use of a session is its identity and Close.
struct FakeLink : ControlLink {
  void RequestProxy() override {}
  void Close() override { ++closed; }
  int closed = 0;
};

struct RegistryFixture : ::testing::Test {
  Settings settings = [] {
    Settings s;
    s.reconnectGrace = seconds(60);
    return s;
  }();
  Registry registry{settings, PublicPorts{"localhost", 8080, 8443}};
  Clock::time_point t0 = Clock::now();

  struct Session {
    std::shared_ptr<Client> client;
    std::shared_ptr<FakeLink> link;
  };
  Session attach(const std::string& token, const std::string& id = "", Clock::time_point at = {}) {
    auto link = std::make_shared<FakeLink>();
    auto attached = registry.Attach(id, Digest(token), link, at == Clock::time_point{} ? t0 : at);
    return {attached.client, link};
  }
  std::string claim(const Session& s, const std::string& host, const std::string& key = "k") {
    auto claims = registry.ClaimHost(s.client, {"http"}, host, key, "");
    EXPECT_EQ(claims.size(), 1u);
    return claims.empty() ? "" : claims[0].error.empty() ? claims[0].url : "error: " + claims[0].error;
  }
};

TEST_F(RegistryFixture, HttpAndHttpsShareOneHost) {
  Session s = attach("");
  auto claims = registry.ClaimHost(s.client, {"http", "https"}, "", "k", "");
  ASSERT_EQ(claims.size(), 2u);
  std::string host = claims[0].url.substr(7, claims[0].url.rfind(':') - 7);
  EXPECT_EQ(claims[0].url, "http://" + host + ":8080");
  EXPECT_EQ(claims[1].url, "https://" + host + ":8443");
  EXPECT_TRUE(host.ends_with(".localhost")) << host;
  EXPECT_EQ(host.size(), 8 + std::string(".localhost").size());

  // Whoever holds the host for one protocol holds it for the other.
  Session other = attach("");
  auto https = registry.ClaimHost(other.client, {"https"}, host, "k", "");
  ASSERT_EQ(https.size(), 1u);
  EXPECT_NE(https[0].error.find("is already registered"), std::string::npos) << https[0].error;
}

// A returning client asks again with fresh request ids: the tunnel made
// for the same request comes back, once.
TEST_F(RegistryFixture, ReturningClientReclaimsByRequest) {
  Session first = attach("");
  std::string web = claim(first, "", "web");
  std::string api = claim(first, "", "api");
  registry.Detach(first.client, first.link.get(), t0);

  Session back = attach("", first.client->id, t0 + seconds(5));
  EXPECT_EQ(back.client, first.client);
  EXPECT_EQ(claim(back, "", "api"), api);
  EXPECT_EQ(claim(back, "", "web"), web);
  std::string third = claim(back, "", "web");
  EXPECT_NE(third, web) << "a second request for the same tunnel in one session gets a tunnel of its own";
}

// With tokens a restarted client holding the same token may take a name
// its gone predecessor still holds; on an open server, where every token
// is as good as none, only the same client id may.
TEST_F(RegistryFixture, WhoMayTakeAHeldHost) {
  struct Case {
    const char* what;
    bool tokensRequired;
    bool ownerConnected;
    std::string claimantToken;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"tokens: owner connected, same token", true, true, "alpha", false},
      {"tokens: owner gone, same token (the owner restarted)", true, false, "alpha", true},
      {"tokens: owner gone, another token", true, false, "beta", false},
      {"open: owner gone, same token", false, false, "alpha", false},
      {"open: owner gone, no token", false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry fresh(settings, PublicPorts{"localhost", 80, 443}, c.tokensRequired);
    auto ownerLink = std::make_shared<FakeLink>();
    auto owner = fresh.Attach("", Digest("alpha"), ownerLink, t0).client;
    ASSERT_EQ(fresh.ClaimHost(owner, {"http"}, "demo.localhost", "k", "")[0].url, "http://demo.localhost");
    if (!c.ownerConnected) fresh.Detach(owner, ownerLink.get(), t0);
    auto claimant = fresh.Attach("", Digest(c.claimantToken), std::make_shared<FakeLink>(), t0).client;
    auto claims = fresh.ClaimHost(claimant, {"http"}, "demo.localhost", "k", "");
    EXPECT_EQ(claims[0].error.empty(), c.taken) << claims[0].error;
    auto route = fresh.Lookup("http://demo.localhost");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->client, c.taken ? claimant : owner);
  }
}

// A claim refused for the tunnel limit takes nothing: the name stays with
// its owner, who gets it back when it returns.
TEST_F(RegistryFixture, RefusedClaimLeavesTheNameWhereItWas) {
  settings.maxTunnelsPerClient = 1;
  Registry fresh(settings, PublicPorts{"localhost", 80, 443}, true);
  auto ownerLink = std::make_shared<FakeLink>();
  auto owner = fresh.Attach("", Digest("alpha"), ownerLink, t0).client;
  ASSERT_EQ(fresh.ClaimHost(owner, {"http"}, "demo.localhost", "k", "")[0].error, "");
  fresh.Detach(owner, ownerLink.get(), t0);

  auto claimant = fresh.Attach("", Digest("alpha"), std::make_shared<FakeLink>(), t0).client;
  ASSERT_EQ(fresh.ClaimHost(claimant, {"http"}, "full.localhost", "other", "")[0].error, "");
  auto refused = fresh.ClaimHost(claimant, {"http"}, "demo.localhost", "k", "");
  EXPECT_NE(refused[0].error.find("Too many tunnels"), std::string::npos) << refused[0].error;
  EXPECT_EQ(fresh.Lookup("http://demo.localhost")->client, owner);

  auto back = fresh.Attach(owner->id, Digest("alpha"), std::make_shared<FakeLink>(), t0 + seconds(5));
  EXPECT_EQ(back.client, owner);
  EXPECT_EQ(fresh.ClaimHost(owner, {"http"}, "demo.localhost", "k", "")[0].error, "");
}

TEST_F(RegistryFixture, GraceRunsOutForAGoneClient) {
  Session s = attach("");
  std::string url = claim(s, "demo.localhost");
  registry.Detach(s.client, s.link.get(), t0 + seconds(10));

  EXPECT_TRUE(registry.Sweep(t0 + seconds(69)).empty());
  EXPECT_TRUE(registry.Lookup(url));
  EXPECT_EQ(registry.Find(s.client->id), s.client);

  EXPECT_EQ(registry.Sweep(t0 + seconds(70)), std::vector<std::string>{url});
  EXPECT_FALSE(registry.Lookup(url));
  EXPECT_EQ(registry.Find(s.client->id), nullptr);
  // The id is forgotten: presenting it makes a new client.
  EXPECT_NE(attach("", s.client->id, t0 + seconds(71)).client->id, s.client->id);
}

// After a return, what the new session did not ask for again within the
// grace is released; what it did ask for stays as long as it is connected.
TEST_F(RegistryFixture, GraceRunsOutForTunnelsNotAskedForAgain) {
  Session s = attach("");
  std::string kept = claim(s, "kept.localhost", "a");
  std::string dropped = claim(s, "dropped.localhost", "b");
  registry.Detach(s.client, s.link.get(), t0);
  Session back = attach("", s.client->id, t0 + seconds(30));
  EXPECT_EQ(claim(back, "kept.localhost", "a"), kept);

  EXPECT_TRUE(registry.Sweep(t0 + seconds(89)).empty());
  EXPECT_EQ(registry.Sweep(t0 + seconds(90)), std::vector<std::string>{dropped});
  EXPECT_TRUE(registry.Sweep(t0 + seconds(1000)).empty());
  EXPECT_TRUE(registry.Lookup(kept));
}

// A session that ends after a newer one took over does not detach the
// client; the newer one is handed back to be closed.
// A client back from another node of a cluster gets the names it had
// there for the same requests; those it does not ask for again within the
// grace are let go, as its own would be.
TEST_F(RegistryFixture, NamesHeldElsewhereAndNotAskedForAgainAreLetGo) {
  Session s = attach("");
  registry.HeldElsewhere(*s.client, {{"http://kept.localhost:8080", "web"}, {"http://left.localhost:8080", "api"},
                                     {"https://left.localhost:8443", "api"}});
  EXPECT_EQ(claim(s, "", "web"), "http://kept.localhost:8080");
  EXPECT_TRUE(registry.Sweep(t0 + seconds(59)).empty());
  std::vector<std::string> owners;
  std::vector<std::string> released = registry.Sweep(t0 + seconds(60), &owners);
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"http://left.localhost:8080", "https://left.localhost:8443"}));
  EXPECT_EQ(owners, (std::vector<std::string>{s.client->id, s.client->id}));
  EXPECT_TRUE(registry.Sweep(t0 + seconds(120)).empty()) << "once, and the claimed one stays";
  EXPECT_EQ(claim(s, "", "api").find("left"), std::string::npos) << "gone for good";
}

TEST_F(RegistryFixture, NewerSessionWins) {
  Session first = attach("");
  auto secondLink = std::make_shared<FakeLink>();
  auto second = registry.Attach(first.client->id, Digest(""), secondLink, t0);
  EXPECT_EQ(second.replaced, first.link);
  EXPECT_TRUE(second.returning);
  registry.Detach(first.client, first.link.get(), t0);
  claim(first, "demo.localhost");
  EXPECT_TRUE(registry.Sweep(t0 + seconds(3600)).empty()) << "the client is still connected";
}

}  // namespace
}  // namespace holvo::server
