#include "cluster/directory.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cluster/directory_state.h"
#include "support/etcd_process.h"
#include "support/run_async.h"

namespace holvo::cluster {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits for what a watch or a keep-alive brings, at most limit; whether
// it came.
awaitable<bool> Until(std::function<bool()> done, milliseconds limit = milliseconds(5'000)) {
  return test::Eventually(std::move(done), limit);
}

std::string Prefix() {
  return "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

etcd::Options EtcdOptions() {
  return {.endpoints = {test::SharedEtcd().Endpoint()},
          .requestTimeout = milliseconds(400),
          .connectTimeout = milliseconds(300)};
}

// A node of the cluster as far as the directory goes: its etcd client,
// its directory, and what it was told it lost.
struct Node {
  // clientTtl: short where a test waits for a lease to end, long where
  // the end of a lease must not stand in for what the test looks for.
  Node(asio::any_io_executor ex, std::string name, seconds clientTtl = seconds(30))
      : etcd(ex, EtcdOptions()),
        directory(ex, etcd,
                  Options{.prefix = Prefix(),
                          .node = name,
                          .address = name + ".test:4443",
                          .nodeTtl = seconds(2),
                          .clientTtl = clientTtl,
                          .keepAliveInterval = milliseconds(100),
                          .watchRetryDelay = milliseconds(100)}) {
    directory.OnLost([this](const Lost& l) { lost.push_back(l); });
    directory.OnTunnelsChanged([this](const std::vector<std::string>& urls) {
      for (const auto& url : urls) ++heard[url];
    });
  }
  bool WasLost(const std::string& id, const std::string& url = "") const {
    for (const auto& l : lost) {
      if (l.clientId == id && l.url == url) return true;
    }
    return false;
  }
  etcd::Client etcd;
  Directory directory;
  std::vector<cluster::Lost> lost;
  std::map<std::string, int> heard;  // how often the change feed named each tunnel
};

const std::string kToken = std::string(32, 't');  // stands for the digest of a token
const std::string kOtherToken = std::string(32, 'o');

TEST(ClusterDirectory, AReturningClientIsTakenOverWithItsTunnelsAndAStrangerIsRefused) {
  test::RunAsync([](auto ex) -> awaitable<void> {
    Node a(ex, "a"), b(ex, "b");
    EXPECT_FALSE(co_await a.directory.Start());
    EXPECT_FALSE(co_await b.directory.Start());

    auto first = co_await a.directory.Attach("id-1", kToken);
    EXPECT_FALSE(first.err) << first.err.Message();
    EXPECT_EQ(first.value.outcome, AttachOutcome::Fresh);
    EXPECT_FALSE(co_await a.directory.Claim("id-1", "https://x.example", "https", "", "the request"));
    EXPECT_TRUE(co_await Until([&] { return b.directory.Lookup("https://x.example").has_value(); }));
    auto seenFromB = b.directory.Lookup("https://x.example");
    EXPECT_EQ(seenFromB->node, "a");
    EXPECT_EQ(seenFromB->address, "a.test:4443");
    EXPECT_FALSE(seenFromB->local);
    EXPECT_GE(b.heard["https://x.example"], 1);  // told with the change that brought it

    // The client comes back to b with its token: b owns it and its tunnel,
    // and a is told to stop serving it.
    a.directory.Detach("id-1");
    auto back = co_await b.directory.Attach("id-1", kToken);
    EXPECT_FALSE(back.err) << back.err.Message();
    EXPECT_EQ(back.value.outcome, AttachOutcome::Returning);
    // Each with the request it answered: the client asks for it again here.
    EXPECT_EQ(back.value.tunnels, (std::map<std::string, std::string>{{"https://x.example", "the request"}}));
    EXPECT_TRUE(co_await Until([&] { return a.WasLost("id-1"); }));
    EXPECT_FALSE(a.directory.ServeUntil("id-1").has_value());
    // Each cache hears of it from the watch, in its own time.
    auto ownedByB = [&](const Node& n) {
      auto o = n.directory.Lookup("https://x.example");
      return o && o->node == "b" && o->local == (&n == &b);
    };
    EXPECT_TRUE(co_await Until([&] { return ownedByB(a) && ownedByB(b); }));
    // Its tunnel changed hands with the client: every node is told so.
    EXPECT_TRUE(co_await Until(
        [&] { return a.heard["https://x.example"] >= 2 && b.heard["https://x.example"] >= 2; }));

    // Someone else with the same id and another token gets nothing of it.
    auto stranger = co_await a.directory.Attach("id-1", kOtherToken);
    EXPECT_FALSE(stranger.err) << stranger.err.Message();
    EXPECT_EQ(stranger.value.outcome, AttachOutcome::Refused);
    EXPECT_EQ((co_await a.directory.Claim("id-1", "https://x.example", "https", "")).Message(),
              "the client is not attached to this node");
    EXPECT_TRUE(b.lost.empty());
    EXPECT_EQ(a.directory.Lookup("https://x.example")->node, "b");

    co_await b.directory.Release("id-1");
    co_await a.directory.Stop();
    co_await b.directory.Stop();
  });
}

TEST(ClusterDirectory, ANameIsClaimedOnlyWhenFreeOrAlreadyTheClients) {
  test::RunAsync([](auto ex) -> awaitable<void> {
    Node a(ex, "a"), c(ex, "c");
    EXPECT_FALSE(co_await a.directory.Start());
    EXPECT_FALSE(co_await c.directory.Start());
    EXPECT_FALSE((co_await a.directory.Attach("one", kToken)).err);
    EXPECT_FALSE((co_await c.directory.Attach("two", kOtherToken)).err);

    EXPECT_FALSE(co_await a.directory.Claim("one", "tcp://h:20001", "tcp", ""));
    EXPECT_EQ((co_await c.directory.Claim("two", "tcp://h:20001", "tcp", "")).Message(),
              "The tunnel tcp://h:20001 is already registered.");
    // The holder may claim it again, with new credentials.
    EXPECT_FALSE(co_await a.directory.Claim("one", "tcp://h:20001", "tcp", "digest-of-user:pass"));
    EXPECT_TRUE(co_await Until([&] {
      auto o = c.directory.Lookup("tcp://h:20001");
      return o && o->authDigest == "digest-of-user:pass";
    }));
    // Given back, it is free for the other client.
    EXPECT_FALSE(co_await a.directory.Unclaim("one", "tcp://h:20001"));
    EXPECT_FALSE(co_await c.directory.Claim("two", "tcp://h:20001", "tcp", ""));
    EXPECT_TRUE(co_await Until([&] {
      auto o = a.directory.Lookup("tcp://h:20001");
      return o && o->node == "c";
    }));
    EXPECT_TRUE(a.lost.empty());  // giving a name back is not losing it

    // A name taken out of etcd behind the holder's back (by hand, say) is
    // reported to it, and only that name.
    EXPECT_FALSE(co_await a.directory.Claim("one", "http://other.h", "http", ""));
    EXPECT_FALSE((co_await a.etcd.Remove(etcd::Delete{Prefix() + "/tunnels/http://other.h"})).err);
    EXPECT_TRUE(co_await Until([&] { return a.WasLost("one", "http://other.h"); }));
    EXPECT_FALSE(a.WasLost("one"));

    co_await a.directory.Release("one");
    co_await c.directory.Release("two");
    co_await a.directory.Stop();
    co_await c.directory.Stop();
  });
}

// Leases of 2 s end within the test. The client that is kept alive is on
// a node with leases of 6 s: its lease is renewed once a third of it has
// gone, and only an etcd silent for the other two thirds could end it, as
// it would (rightly) end one of 2 s when etcd stalls under a loaded
// machine for little more than a second.
TEST(ClusterDirectory, ALeaseThatEndsTakesTheClientsTunnelsOutOfEveryCache) {
  test::RunAsync([](auto ex) -> awaitable<void> {
    Node a(ex, "a", seconds(2)), b(ex, "b", seconds(2)), k(ex, "k", seconds(6));
    EXPECT_FALSE(co_await a.directory.Start());
    EXPECT_FALSE(co_await b.directory.Start());
    EXPECT_FALSE(co_await k.directory.Start());
    EXPECT_FALSE((co_await a.directory.Attach("gone", kToken)).err);
    EXPECT_FALSE((co_await a.directory.Attach("revoked", kToken)).err);
    EXPECT_FALSE((co_await k.directory.Attach("kept", kToken)).err);
    EXPECT_FALSE(co_await k.directory.Claim("kept", "http://k.example", "http", ""));
    EXPECT_FALSE(co_await a.directory.Claim("gone", "http://g.example", "http", ""));
    EXPECT_FALSE(co_await a.directory.Claim("revoked", "http://r.example", "http", ""));
    auto firstUntil = k.directory.ServeUntil("kept");
    EXPECT_TRUE(firstUntil.has_value());
    EXPECT_TRUE(co_await Until([&] { return b.directory.Lookup("http://g.example").has_value(); }));

    // Detached, nobody keeps the lease alive: after the grace it ends.
    a.directory.Detach("gone");
    co_await a.directory.Release("revoked");
    EXPECT_TRUE(co_await Until([&] { return !b.directory.Lookup("http://r.example").has_value(); }));
    EXPECT_TRUE(co_await Until([&] { return !b.directory.Lookup("http://g.example").has_value(); }));
    EXPECT_TRUE(co_await Until([&] { return a.WasLost("gone"); }));
    EXPECT_FALSE(a.WasLost("revoked"));  // released, not lost
    // Its own cache learns of the end by its watch, like every other node's.
    EXPECT_TRUE(co_await Until([&] { return !a.directory.Lookup("http://g.example").has_value(); }));
    // Attached all along: its lease is renewed, and its tunnel stays in
    // every cache while the others' go.
    EXPECT_TRUE(co_await Until([&] {
      auto until = k.directory.ServeUntil("kept");
      return until && firstUntil && *until > *firstUntil;
    }));
    EXPECT_FALSE(k.WasLost("kept"));
    EXPECT_TRUE(b.directory.Lookup("http://k.example").has_value());

    // A node that stops leaves the cluster at once.
    EXPECT_TRUE(co_await Until([&] { return b.directory.NodeAddress("a").has_value(); }));
    co_await a.directory.Stop();
    EXPECT_TRUE(co_await Until([&] { return !b.directory.NodeAddress("a").has_value(); }));
    co_await k.directory.Release("kept");
    co_await k.directory.Stop();
    co_await b.directory.Stop();
  });
}

TEST(ClusterDirectory, ANodeNameIsOneNodesWhileItLives) {
  test::RunAsync([](auto ex) -> awaitable<void> {
    Node a(ex, "a");
    EXPECT_FALSE(co_await a.directory.Start());
    etcd::Client etcd(ex, EtcdOptions());
    Directory impostor(ex, etcd, Options{.prefix = Prefix(), .node = "a", .address = "elsewhere:1"});
    EXPECT_EQ((co_await impostor.Start()).Message(),
              "joining the cluster: node name \"a\" is taken by a live node at a.test:4443");
    // The same node back on the same address (a restart) takes its name again.
    Directory restarted(ex, etcd, Options{.prefix = Prefix(), .node = "a", .address = "a.test:4443"});
    EXPECT_FALSE(co_await restarted.Start());
    co_await restarted.Stop();
    co_await a.directory.Stop();
  });
}

TEST(ClusterDirectory, KeepsNoSecretInEtcd) {
  test::RunAsync([](auto ex) -> awaitable<void> {
    Node a(ex, "a");
    EXPECT_FALSE(co_await a.directory.Start());
    const std::string id = "0123456789abcdef0123456789abcdef";
    EXPECT_FALSE((co_await a.directory.Attach(id, kToken)).err);
    EXPECT_FALSE(co_await a.directory.Claim(id, "https://s.example", "https", kOtherToken));
    auto all = co_await a.etcd.Get(etcd::Range{Prefix(), true});
    EXPECT_GE(all.value.kvs.size(), 3u);  // the node, the client, the tunnel
    for (const auto& kv : all.value.kvs) {
      for (const std::string& secret : {id, kToken, kOtherToken}) {
        EXPECT_EQ(kv.key.find(secret), std::string::npos) << kv.key;
        EXPECT_EQ(kv.value.find(secret), std::string::npos) << kv.key << " = " << kv.value;
      }
    }
    co_await a.directory.Release(id);
    co_await a.directory.Stop();
  });
}

TEST(ClusterDirectory, WithoutEtcdNewTunnelsAreRefusedAndHeldOnesServedUntilTheirLeaseWouldEnd) {
  test::RunAsync(
      [](auto ex) -> awaitable<void> {
        // Long enough a lease that the refusals below, each waiting for an
        // etcd that does not answer, end well inside it on a loaded machine.
        Node a(ex, "a", seconds(6));
        EXPECT_FALSE(co_await a.directory.Start());
        EXPECT_FALSE((co_await a.directory.Attach("held", kToken)).err);
        EXPECT_FALSE(co_await a.directory.Claim("held", "http://h.example", "http", ""));
        EXPECT_TRUE(a.directory.Reachable());

        test::SharedEtcd().Pause();
        EXPECT_TRUE(co_await Until([&] { return !a.directory.Reachable(); }));
        auto until = a.directory.ServeUntil("held");
        EXPECT_TRUE(until.has_value());
        EXPECT_GT(*until, Clock::now());  // still served for now
        EXPECT_LE(*until, Clock::now() + seconds(6));
        EXPECT_EQ((co_await a.directory.Claim("held", "http://new.example", "http", "")).Message(),
                  kUnreachableMessage);
        EXPECT_EQ((co_await a.directory.Attach("new", kToken)).err.Message(), kUnreachableMessage);
        EXPECT_TRUE(a.directory.Lookup("http://h.example").has_value());

        // Past the lease it would have had, the node lets go by itself.
        EXPECT_TRUE(co_await Until([&] { return a.WasLost("held"); }, milliseconds(10'000)));
        EXPECT_GE(Clock::now(), *until);
        test::SharedEtcd().Resume();
        EXPECT_TRUE(co_await Until([&] { return a.directory.Reachable(); }));
        // Back in the cluster (under a new lease if the old one ended), and
        // its cache follows the directory again.
        etcd::Client look(co_await asio::this_coro::executor, EtcdOptions());
        EXPECT_TRUE(co_await Until([&] { return a.directory.NodeAddress("a").has_value(); }));
        EXPECT_FALSE((co_await look.Set(etcd::Put{Prefix() + "/nodes/z", "z.test:1"})).err);
        EXPECT_TRUE(co_await Until([&] { return a.directory.NodeAddress("z").has_value(); }));
        co_await a.directory.Stop();
      },
      {.limit = seconds(40)});
}

// A loop torn down with the directory still running (no Stop awaited, as
// when holvod's loop ends first): the frames of its tasks go first, each
// with what it held, then the directory, which must not reach for them.
TEST(ClusterDirectory, GoesWithItsLoopWithoutAStop) {
  struct Parts {
    explicit Parts(asio::any_io_executor ex)
        : etcd(ex, EtcdOptions()),
          directory(ex, etcd, Options{.prefix = Prefix(), .node = "a", .address = "a.test:1"}) {}
    etcd::Client etcd;
    Directory directory;
  };
  auto loop = std::make_unique<asio::io_context>();
  auto parts = std::make_shared<Parts>(loop->get_executor());
  bool watching = false;
  // The last owner of the parts is a frame that waits on a timer: the loop
  // destroys it after the frames that wait on sockets, the watch's among them.
  asio::co_spawn(
      *loop,
      [parts, &watching]() -> awaitable<void> {
        EXPECT_FALSE(co_await parts->directory.Start());
        EXPECT_FALSE((co_await parts->etcd.Set(etcd::Put{Prefix() + "/nodes/z", "z.test:1"})).err);
        watching = co_await Until([&] { return parts->directory.NodeAddress("z").has_value(); });
        asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  parts.reset();
  auto deadline = Clock::now() + seconds(10);
  while (!watching && Clock::now() < deadline) loop->run_one_for(milliseconds(100));
  EXPECT_TRUE(watching);
  loop.reset();
}

// The watch asks for history from the revision after what the cache has;
// when that history was compacted away, it reads the directory again and
// watches from there.
TEST(ClusterDirectory, TheCacheStartsOverAfterACompaction) {
  test::RunAsync([](auto ex) -> awaitable<void> {
    etcd::Client etcd(ex, EtcdOptions());
    auto state = std::make_shared<DirectoryState>(
        ex, etcd, Options{.prefix = Prefix(), .node = "a", .address = "a.test:1"});
    std::string client = ClientKey("id");
    auto from = co_await etcd.Set(etcd::Put{state->keys.Client(client), EncodeClient({"b", kToken})});
    co_await etcd.Set(etcd::Put{state->keys.Node("b"), "b.test:1"});
    auto last = co_await etcd.Set(
        etcd::Put{state->keys.Tunnel("http://c.example"), EncodeTunnel({client, "http", ""})});
    EXPECT_FALSE(co_await etcd.Compact(last.value));

    Spawn(state, WatchLoop(state, from.value), "watch");
    EXPECT_TRUE(co_await Until([&] { return state->cache.Lookup("http://c.example", "a").has_value(); }));
    EXPECT_EQ(state->cache.Lookup("http://c.example", "a")->address, "b.test:1");
    // And it watches again.
    co_await etcd.Remove(etcd::Delete{state->keys.Tunnel("http://c.example")});
    EXPECT_TRUE(co_await Until([&] { return !state->cache.Lookup("http://c.example", "a").has_value(); }));
    co_await StopTasks(*state);
    co_await etcd.Remove(etcd::Delete{Prefix() + "/", true});
  });
}

}  // namespace
}  // namespace holvo::cluster
