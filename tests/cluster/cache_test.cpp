#include "cluster/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace holvo::cluster {
namespace {

etcd::WatchEvent Put(std::string key, std::string value, std::int64_t revision) {
  return {etcd::WatchEvent::Type::Put, {std::move(key), std::move(value), revision, revision, 1, 0}};
}
etcd::WatchEvent Del(std::string key, std::int64_t revision) {
  return {etcd::WatchEvent::Type::Delete, {std::move(key), "", 0, revision, 0, 0}};
}

// A tunnel's owner is its client's node, followed through the client's
// record: moving the client moves every tunnel of it at once.
TEST(ClusterCache, OwnersFollowTheirClientsNode) {
  Keys keys{"/p"};
  Cache cache(keys);
  cache.Reset({{keys.Node("a"), "a:1", 1, 1, 1, 0},
               {keys.Node("b"), "b:1", 1, 1, 1, 0},
               {keys.Client("c"), EncodeClient({"a", "t"}), 2, 2, 1, 0},
               {keys.Tunnel("http://x"), EncodeTunnel({"c", "http", ""}), 3, 3, 1, 0},
               {"/other/nodes/z", "z:1", 3, 3, 1, 0}},
              3);
  EXPECT_EQ(cache.Lookup("http://x", "a")->address, "a:1");
  EXPECT_TRUE(cache.Lookup("http://x", "a")->local);
  EXPECT_FALSE(cache.NodeAddress("z").has_value());  // another prefix is another cluster

  auto touched = cache.Apply(Put(keys.Client("c"), EncodeClient({"b", "t"}), 4));
  EXPECT_EQ(touched.kind, Cache::Touched::Kind::Client);
  EXPECT_EQ(touched.name, "c");
  EXPECT_EQ(cache.Lookup("http://x", "a")->node, "b");
  EXPECT_FALSE(cache.Lookup("http://x", "a")->local);
  EXPECT_EQ(cache.Revision(), 4);

  // A node gone: its tunnels are known, with no address to reach them at.
  cache.Apply(Del(keys.Node("b"), 5));
  EXPECT_EQ(cache.Lookup("http://x", "a")->address, "");
  // A client gone (its lease ended): its tunnels are nobody's.
  cache.Apply(Del(keys.Client("c"), 6));
  EXPECT_FALSE(cache.Lookup("http://x", "a").has_value());
  // A value that does not parse takes the entry out rather than keep an old one.
  cache.Apply(Put(keys.Client("c"), EncodeClient({"a", "t"}), 7));
  cache.Apply(Put(keys.Tunnel("http://x"), "garbage", 8));
  EXPECT_FALSE(cache.Lookup("http://x", "a").has_value());
}

// Visitors look owners up on the connection loops while the watch changes
// the cache on the shared loop (a ThreadSanitizer build checks the rest).
TEST(ClusterCache, LookupsFromOtherThreadsSeeWholeEntries) {
  Keys keys{"/p"};
  Cache cache(keys);
  cache.Reset({{keys.Node("a"), "a:1", 1, 1, 1, 0}, {keys.Client("c"), EncodeClient({"a", "t"}), 1, 1, 1, 0}},
              1);
  std::atomic<bool> done = false;
  std::atomic<int> seen = 0;
  std::thread reader([&] {
    while (!done) {
      if (auto o = cache.Lookup("http://x", "a")) {
        EXPECT_EQ(o->url, "http://x");
        EXPECT_EQ(o->address, "a:1");
        EXPECT_EQ(o->protocol, "http");
        ++seen;
      }
    }
  });
  for (std::int64_t r = 2; r < 2000; r += 2) {
    cache.Apply(Put(keys.Tunnel("http://x"), EncodeTunnel({"c", "http", ""}), r));
    cache.Apply(Del(keys.Tunnel("http://x"), r + 1));
  }
  cache.Apply(Put(keys.Tunnel("http://x"), EncodeTunnel({"c", "http", ""}), 2000));
  while (seen == 0) std::this_thread::yield();  // the last put stays: the reader finds it
  done = true;
  reader.join();
}

}  // namespace
}  // namespace holvo::cluster
