/*
 * Drives the etcd client against a real etcd and against local sockets that refuse or stall. A
 * test body that talks to a server is a coroutine handed to RunAsync, which passes in the executor
 * the clients, watches and timers run on. Most tests share one etcd process, so they keep apart by
 * key prefix and delete that prefix at the end; the restart test starts a process of its own.
 * Inside the coroutines only EXPECT checks appear, because a gtest ASSERT expands to a plain
 * return, which a coroutine may not contain; an explicit co_return or an if guards what follows a
 * failure.
 */
#include "etcd/client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/etcd_process.h"
#include "support/run_async.h"

namespace holvo::etcd {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;

using test::SharedEtcd;

// The prefix comes from the running test's name, as in "/LeasesKeepKeysAliveUntilRevoked/". Names
// within one fixture are unique, so two tests cannot meet in the shared store. The closing slash
// matters too: without it, a name that begins another name would cover its keys.
struct EtcdClient : ::testing::Test {
  // Every test works under a key prefix of its own.
  std::string prefix =
      "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
  Options options() const { return Options{.endpoints = {SharedEtcd().Endpoint()}}; }
};

// A peer that accepts connections and never answers.
struct StallingPeer {
  // Port 0 lets the system pick a free port, which Endpoint reads back. Both members are
  // constructed before the body runs, so the accept loop spawned here can use them at once.
  explicit StallingPeer(asio::any_io_executor ex)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, accept(), asio::detached);
  }
  awaitable<void> accept() {
    for (;;) {
      // as_tuple hands the error back as a value instead of throwing. Destroying the acceptor
      // aborts a pending accept, and the loop then leaves on ec without touching the object again.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Keeping the socket is what makes the peer stall: dropping it would close the connection,
      // and the client would see an end of stream instead of silence.
      held.push_back(std::move(socket));
    }
  }
  std::string Endpoint() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  tcp::acceptor acceptor;
  std::vector<tcp::socket> held;
};

TEST(EtcdEndpoints, ParsesListsAndRefusesWhatIsNotAMember) {
  // The trailing slash of the second entry is accepted and dropped, and the bracketed IPv6 host
  // keeps its brackets.
  auto ok = ParseEndpoints("http://127.0.0.1:2379,http://etcd-b:2379/,http://[::1]:2379");
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.value,
            (std::vector<std::string>{"http://127.0.0.1:2379", "http://etcd-b:2379", "http://[::1]:2379"}));
  // In order: an empty list, no scheme, https, no port, a path, an empty entry after the comma,
  // and credentials.
  for (const char* bad : {"", "127.0.0.1:2379", "https://a:2379", "http://a", "http://a:2379/v3",
                          "http://a:1,", "http://u:p@a:1"}) {
    EXPECT_TRUE(ParseEndpoints(bad).err) << bad;
  }
}

TEST_F(EtcdClient, PutGetAndDeleteKeepBytesAndPrefixesExact) {
  test::RunAsync([&](auto ex) -> awaitable<void> {
    Client client(ex, options());
    // The explicit length 4 is needed because the literal holds a zero byte, at which a plain
    // conversion would stop after "v". The 0xff byte is not valid UTF-8, so the value survives
    // only if it is carried as raw bytes.
    std::string binary("v\0\xff\n", 4);
    // The sibling key swaps the final '/' (0x2f) for '0' (0x30), which is exactly the exclusive
    // end of the prefix range. A range that included its end would return three keys below instead
    // of two.
    for (auto [key, value] : {std::pair{prefix + "a", binary},
                              {prefix + "b", std::string("2")},
                              {prefix.substr(0, prefix.size() - 1) + "0", std::string("sibling")}}) {
      auto put = co_await client.Set(Put{key, value});
      EXPECT_FALSE(put.err) << put.err.Message();
      EXPECT_GT(put.value, 0);
    }
    auto one = co_await client.Get(Range{prefix + "a"});
    EXPECT_FALSE(one.err) << one.err.Message();
    EXPECT_EQ(one.value.kvs.size(), 1u);
    if (!one.value.kvs.empty()) {
      EXPECT_EQ(one.value.kvs[0].value, binary);
      // Version 1 and equal create and modify revisions hold only for a key that did not exist
      // before, so a leftover from an earlier run in the same store would fail here.
      EXPECT_EQ(one.value.kvs[0].version, 1);
      EXPECT_EQ(one.value.kvs[0].createRevision, one.value.kvs[0].modRevision);
    }
    auto all = co_await client.Get(Range{prefix, true});
    EXPECT_EQ(all.value.kvs.size(), 2u);  // the sibling outside the prefix is not in it
    // An absent key is an empty result, not an error.
    auto missing = co_await client.Get(Range{prefix + "zz"});
    EXPECT_FALSE(missing.err);
    EXPECT_TRUE(missing.value.kvs.empty());

    auto deleted = co_await client.Remove(Delete{prefix, true});
    EXPECT_EQ(deleted.value, 2);
    EXPECT_TRUE((co_await client.Get(Range{prefix, true})).value.kvs.empty());
    // The prefix delete counted two keys and left the sibling alone, so it is removed by its exact
    // key.
    co_await client.Remove(Delete{prefix.substr(0, prefix.size() - 1) + "0"});
  });
}

TEST_F(EtcdClient, TxnComparesEachTargetAndRunsTheBranchItChose) {
  test::RunAsync([&](auto ex) -> awaitable<void> {
    Client client(ex, options());
    auto lease = co_await client.LeaseGrant(seconds(30));
    EXPECT_FALSE(lease.err) << lease.err.Message();
    std::string key = prefix + "k";
    co_await client.Set(Put{key, "one", lease.value.id});
    auto read = co_await client.Get(Range{key});
    EXPECT_EQ(read.value.kvs.size(), 1u);
    // The cases below need the revisions of this key, so the test stops here if the read found
    // nothing.
    if (read.value.kvs.empty()) co_return;
    KeyValue kv = read.value.kvs[0];
    using T = Compare::Target;
    using R = Compare::Result;
    // The numeric targets leave the text empty and put their operand after it. A create revision
    // of 0 stands for a key that does not exist, hence true for "absent" and false for the key
    // just written.
    struct Case {
      Compare compare;
      bool holds;
    } cases[] = {
        {{key, T::Value, R::Equal, "one"}, true},
        {{key, T::Value, R::Equal, "two"}, false},
        {{key, T::Value, R::NotEqual, "two"}, true},
        {{key, T::Version, R::Equal, "", 1}, true},
        {{key, T::Version, R::Greater, "", 1}, false},
        {{key, T::CreateRevision, R::Equal, "", kv.createRevision}, true},
        {{key, T::CreateRevision, R::Equal, "", 0}, false},
        {{prefix + "absent", T::CreateRevision, R::Equal, "", 0}, true},
        {{key, T::ModRevision, R::Less, "", kv.modRevision + 1}, true},
        {{key, T::Lease, R::Equal, "", lease.value.id}, true},
        {{key, T::Lease, R::Equal, "", 0}, false},
    };
    for (const auto& c : cases) {
      // The two branches return different variant types, a range or a delete count, so the result
      // shows which one ran independently of the succeeded flag. Neither changes the store, since
      // the deleted key does not exist, so version 1 and the saved revisions stay valid for each
      // case.
      auto txn = co_await client.Txn({c.compare}, {Range{key}}, {Delete{prefix + "nothing"}});
      EXPECT_FALSE(txn.err) << txn.err.Message();
      EXPECT_EQ(txn.value.succeeded, c.holds)
          << c.compare.key << " target " << static_cast<int>(c.compare.target);
      EXPECT_EQ(txn.value.results.size(), 1u);
      if (txn.value.results.empty()) continue;
      if (c.holds) {
        auto* range = std::get_if<RangeResult>(&txn.value.results[0]);
        EXPECT_TRUE(range != nullptr && range->kvs.size() == 1 && range->kvs[0].value == "one");
      } else {
        auto* deleted = std::get_if<std::int64_t>(&txn.value.results[0]);
        EXPECT_TRUE(deleted != nullptr && *deleted == 0);
      }
    }
    // A branch of several writes is applied whole.
    auto both = co_await client.Txn({{key, T::Value, R::Equal, "one"}},
                                    {Put{key, "two", lease.value.id}, Put{prefix + "k2", "x"}});
    EXPECT_TRUE(both.value.succeeded);
    EXPECT_EQ((co_await client.Get(Range{prefix, true})).value.kvs.size(), 2u);
    // The second Put named the lease again, so "k" is still attached and goes with it. "k2" has no
    // lease and needs the prefix delete.
    co_await client.LeaseRevoke(lease.value.id);
    co_await client.Remove(Delete{prefix, true});
  });
}

TEST_F(EtcdClient, LeasesKeepKeysAliveUntilRevoked) {
  test::RunAsync([&](auto ex) -> awaitable<void> {
    Client client(ex, options());
    auto lease = co_await client.LeaseGrant(seconds(20));
    EXPECT_FALSE(lease.err) << lease.err.Message();
    EXPECT_EQ(lease.value.ttl, seconds(20));
    EXPECT_FALSE((co_await client.Set(Put{prefix + "leased", "x", lease.value.id})).err);
    // A renewal reports the time to live it restored, here the full 20 seconds.
    auto kept = co_await client.LeaseKeepAlive(lease.value.id);
    EXPECT_FALSE(kept.err) << kept.err.Message();
    EXPECT_EQ(kept.value, seconds(20));

    // LeaseRevoke returns a bare error rather than a result with a value, so false means success.
    // Revoking also deletes the keys attached to the lease, which the next read checks.
    EXPECT_FALSE(co_await client.LeaseRevoke(lease.value.id));
    EXPECT_TRUE((co_await client.Get(Range{prefix + "leased"})).value.kvs.empty());
    auto gone = co_await client.LeaseKeepAlive(lease.value.id);
    EXPECT_EQ(gone.err.Message(), "lease not found");
    // The store's own message comes through for what it refuses.
    auto orphan = co_await client.Set(Put{prefix + "orphan", "x", lease.value.id});
    EXPECT_EQ(orphan.err.Message(), "etcdserver: requested lease not found");
  });
}

TEST_F(EtcdClient, WatchSeesEventsInOrderAndEndsOnCompactionOrCancel) {
  test::RunAsync([&](auto ex) -> awaitable<void> {
    Client client(ex, options());
    auto first = co_await client.Set(Put{prefix + "a", "1"});
    co_await client.Set(Put{prefix + "a", "2"});
    co_await client.Remove(Delete{prefix + "a"});
    co_await client.Set(Put{"/elsewhere" + prefix, "not watched"});

    // From a revision in the past: the history comes first.
    auto watch = co_await client.StartWatch(prefix, true, first.value);
    EXPECT_FALSE(watch.err) << watch.err.Message();
    if (watch.err) co_return;
    std::vector<std::pair<WatchEvent::Type, std::string>> seen;
    // How the server groups events into messages is not fixed, so batches are gathered until the
    // three expected events are in.
    while (seen.size() < 3) {
      auto batch = co_await watch.value->Next();
      EXPECT_FALSE(batch.err) << batch.err.Message();
      if (batch.err) co_return;
      for (auto& e : batch.value.events) seen.emplace_back(e.type, e.kv.value);
    }
    using W = WatchEvent::Type;
    // A delete event carries the key but no value, hence the empty string.
    EXPECT_EQ(seen, (decltype(seen){{W::Put, "1"}, {W::Put, "2"}, {W::Delete, ""}}));

    // Cancel ends a Next that is waiting.
    bool ended = false;
    // The spawned coroutine refers to ended and watch in this frame, so the loop below must not
    // finish before it has set the flag. Only a Next that returns an error sets it.
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          auto next = co_await watch.value->Next();
          ended = static_cast<bool>(next.err);
        },
        asio::detached);
    watch.value->Cancel();
    // Awaiting the timer gives the executor back between checks, so the spawned coroutine can run;
    // a bare loop could keep it from ever finishing.
    asio::steady_timer turn(ex);
    while (!ended) {
      turn.expires_after(milliseconds(5));
      co_await turn.async_wait(asio::use_awaitable);
    }

    // A watch from a compacted revision is told so, with the revision to
    // read from.
    auto last = co_await client.Set(Put{prefix + "b", "3"});
    // Compaction drops history older than the given revision, and for the whole store rather than
    // this prefix. first.value is older than last.value, so the next watch asks for history that
    // is gone.
    EXPECT_FALSE(co_await client.Compact(last.value));
    auto stale = co_await client.StartWatch(prefix, true, first.value);
    EXPECT_FALSE(stale.err) << stale.err.Message();
    if (stale.err) co_return;
    // The compaction arrives as an ordinary message without an error, after StartWatch itself has
    // succeeded.
    auto compacted = co_await stale.value->Next();
    EXPECT_FALSE(compacted.err) << compacted.err.Message();
    EXPECT_EQ(compacted.value.compactRevision, last.value);
    co_await client.Remove(Delete{prefix, true});
  });
}

TEST_F(EtcdClient, MovesToTheNextMemberWhenOneIsDownOrStalls) {
  test::RunAsync([&](auto ex) -> awaitable<void> {
    StallingPeer stalling(ex);
    // Binding and then closing yields a port on which nothing listens, so connecting to it is
    // refused. The port has to be read before the close, as a closed acceptor has no local
    // endpoint.
    tcp::acceptor closed(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string down = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();

    // The live member comes last, so the client must get past both a refused connection and a
    // silent one. The stalling peer does accept, so there it is the wait for an answer that has to
    // end.
    Options o{.endpoints = {down, stalling.Endpoint(), SharedEtcd().Endpoint()},
              .requestTimeout = milliseconds(300),
              .connectTimeout = milliseconds(300)};
    Client client(ex, o);
    auto put = co_await client.Set(Put{prefix + "k", "v"});
    EXPECT_FALSE(put.err) << put.err.Message();
    EXPECT_FALSE(stalling.held.empty());  // it was asked, and passed over

    // With no live member, the error names the last one and what failed.
    Client stalled(ex, Options{.endpoints = {stalling.Endpoint()}, .requestTimeout = milliseconds(200)});
    auto timedOut = co_await stalled.Get(Range{prefix + "k"});
    EXPECT_EQ(timedOut.err.Message(), "etcd " + stalling.Endpoint() + ": request timed out");
    auto noWatch = co_await stalled.StartWatch(prefix, true, 0);
    EXPECT_TRUE(noWatch.err);
    co_await client.Remove(Delete{prefix, true});
  });
}

// Connections stay open between calls; one that the member closed in the
// meantime (here by restarting) is replaced, not reported as a failure.
TEST_F(EtcdClient, AConnectionTheMemberClosedIsReplacedNotReported) {
  // Stopping the shared process would disturb the other tests, hence a private one.
  test::EtcdProcess own;
  ASSERT_FALSE(own.Start());
  test::RunAsync(
      [&](auto ex) -> awaitable<void> {
        Client client(ex, Options{.endpoints = {own.Endpoint()}});
        EXPECT_FALSE((co_await client.Set(Put{prefix + "k", "v"})).err);
        own.Stop();
        EXPECT_FALSE(own.Start());
        // The client still holds the endpoint and connection from before the restart, so the
        // process must come back on the same address and with its data for this read to find the
        // key.
        auto read = co_await client.Get(Range{prefix + "k"});
        EXPECT_FALSE(read.err) << read.err.Message();
        EXPECT_EQ(read.value.kvs.size(), 1u);
      },
      1, seconds(40));
}

TEST_F(EtcdClient, RefusesAnAnswerLargerThanTheBound) {
  test::RunAsync([&](auto ex) -> awaitable<void> {
    Client client(ex, options());
    // The default client writes the value, and only the bounded one reads it. 64 KiB is four times
    // the 16 KiB bound even before Base64 adds a third.
    co_await client.Set(Put{prefix + "big", std::string(64 * 1024, 'x')});
    Options small = options();
    small.maxResponseBytes = 16 * 1024;
    Client bounded(ex, small);
    auto read = co_await bounded.Get(Range{prefix + "big"});
    EXPECT_EQ(read.err.Message(), "etcd " + SharedEtcd().Endpoint() + ": answer too large");

    auto watch = co_await bounded.StartWatch(prefix, true, 0);
    EXPECT_FALSE(watch.err) << watch.err.Message();
    // The watch starts at revision 0, meaning from now on, so the first large value is not
    // replayed and this second write supplies the oversized message.
    co_await client.Set(Put{prefix + "big", std::string(64 * 1024, 'y')});
    if (!watch.err) {
      auto next = co_await watch.value->Next();
      EXPECT_EQ(next.err.Message(), "etcd: a watch message too large");
    }
    co_await client.Remove(Delete{prefix, true});
  });
}

}  // namespace
}  // namespace holvo::etcd
