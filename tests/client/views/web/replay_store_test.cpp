#include "client/views/web/replay_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace holvo::client::views::web {
namespace {

// A record whose request's wire form is `raw` bytes: its texts, Base64,
// are 4 for every 3 of them.
ReplayStore::Record record(const std::string& id, std::size_t raw) {
  auto rec = std::make_shared<SerializedTxn>();
  rec->Id = id;
  rec->Req.Raw.head = std::string(raw, 'x');
  return rec;
}

std::vector<std::string> newest(const ReplayStore& store, std::size_t limit = 10) {
  std::vector<std::string> ids;
  store.VisitNewest(limit, [&](const SerializedTxn& txn) { ids.push_back(txn.Id); });
  return ids;
}

TEST(ReplayStore, DropsTheOldestBeyondEitherLimitButNeverTheNewest) {
  ReplayStore store({3, 1000});  // each small record has 400 bytes of text
  for (const char* id : {"a", "b", "c"}) store.Keep(record(id, 300));
  EXPECT_EQ(newest(store), (std::vector<std::string>{"c", "b"})) << "over the bytes, the oldest goes";
  EXPECT_EQ(store.Find("a"), nullptr);
  ASSERT_NE(store.Find("b"), nullptr);

  // A response that comes later counts too.
  ReplayStore::Record b = store.Find("b");
  b->Resp.Raw.head = std::string(300, 'y');
  store.CountResponse(b);
  EXPECT_EQ(newest(store), (std::vector<std::string>{"c"}));

  store.Keep(record("big", 3000));
  EXPECT_EQ(newest(store), (std::vector<std::string>{"big"})) << "the newest stays, alone over the bytes";
  for (const char* id : {"d", "e"}) store.Keep(record(id, 3));
  EXPECT_EQ(newest(store), (std::vector<std::string>{"e", "d"}));
  EXPECT_EQ(newest(store, 1), (std::vector<std::string>{"e"}));

  for (const char* id : {"f", "g"}) store.Keep(record(id, 3));
  EXPECT_EQ(newest(store), (std::vector<std::string>{"g", "f", "e"})) << "over the count, the oldest goes";
  EXPECT_EQ(store.Clear(), 3u);
  EXPECT_TRUE(newest(store).empty());
  EXPECT_EQ(store.Find("g"), nullptr);
}

}  // namespace
}  // namespace holvo::client::views::web
