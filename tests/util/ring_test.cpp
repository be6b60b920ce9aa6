/*
 * Pins down the ring's contract: Add returns the item it pushes out, if there is one, and Slice
 * lists the kept items newest first. The last test runs both calls concurrently.
 */
#include "util/ring.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace holvo::util {
namespace {

using Dropped = std::optional<std::string>;

TEST(RingTest, KeepsOneFewerThanItsCapacityNewestFirst) {
  auto ring = NewRing<std::string>(3);
  EXPECT_EQ(ring->Add("a"), Dropped());
  EXPECT_EQ(ring->Add("b"), Dropped());
  // Capacity 3 keeps two items, so the third Add pushes out the oldest, "a".
  EXPECT_EQ(ring->Add("c"), Dropped("a"));
  EXPECT_EQ(ring->Slice(), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(ring->Add("d"), Dropped("b"));
  EXPECT_EQ(ring->Slice(), (std::vector<std::string>{"d", "c"}));
}

TEST(RingTest, CapacityOneKeepsNothing) {
  auto ring = NewRing<std::string>(1);
  EXPECT_EQ(ring->Add("x"), Dropped("x"));
  EXPECT_TRUE(ring->Slice().empty());
}

TEST(RingTest, SliceIsACopy) {
  auto ring = NewRing<int>(10);
  ring->Add(1);
  auto before = ring->Slice();
  ring->Add(2);
  EXPECT_EQ(before, std::vector<int>{1});
  EXPECT_EQ(ring->Slice(), (std::vector<int>{2, 1}));
}

TEST(RingTest, AddAndSliceFromSeveralThreads) {
  auto ring = NewRing<int>(20);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) ring->Add(i);
  });
  for (int i = 0; i < 200; ++i) {
    auto items = ring->Slice();
    ASSERT_LE(items.size(), 19u);
    // One writer adds rising integers, so neighbours in a consistent snapshot differ by exactly
    // one, even after old items drop out.
    for (std::size_t j = 1; j < items.size(); ++j) ASSERT_EQ(items[j - 1], items[j] + 1);
  }
  writer.join();
  auto items = ring->Slice();
  ASSERT_EQ(items.size(), 19u);
  EXPECT_EQ(items.front(), 1999);
  // With 19 items kept, the oldest is 1999 - 18 = 1981.
  EXPECT_EQ(items.back(), 1981);
}

}  // namespace
}  // namespace holvo::util
