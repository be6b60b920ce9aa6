/*
 * Checks random hex ids and the seedable generator they draw from. The generator's state is shared
 * by the whole process, so tests that compare draws call Seed first and again before each replay.
 */
#include "util/id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace holvo::util {
namespace {

TEST(IdTest, RandIdIsLowerCaseHex) {
  EXPECT_EQ(RandId(0), "");
  for (std::size_t n : {1u, 3u, 4u, 5u, 8u}) {
    std::string id = RandId(n);
    EXPECT_EQ(id.size(), 2 * n);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(IdTest, RandIdTakesBytesLowestFirstFromThirtyTwoBitDraws) {
  Seed(42);
  // A draw has 63 bits, so dropping the low 31 leaves the upper 32, the amount RandId uses at a
  // time.
  std::uint32_t first = static_cast<std::uint32_t>(Int63() >> 31);
  std::uint32_t second = static_cast<std::uint32_t>(Int63() >> 31);
  auto hex = [](std::uint32_t v) {
    char buf[9];
    // Prints the lowest byte first: 0x11223344 becomes "44332211".
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
    return std::string(buf);
  };
  Seed(42);
  EXPECT_EQ(RandId(8), hex(first) + hex(second));
  Seed(42);
  // Six bytes take two draws; the second supplies only its two lowest bytes, which are four hex
  // digits.
  EXPECT_EQ(RandId(6), hex(first) + hex(second).substr(0, 4));
}

TEST(IdTest, SeedRepeatsTheDrawsAndDrawsStayInRange) {
  Seed(-7);
  std::vector<std::int64_t> a;
  for (int i = 0; i < 100; ++i) a.push_back(Int63());
  Seed(-7);
  std::set<std::int64_t> distinct;
  for (int i = 0; i < 100; ++i) {
    std::int64_t v = Int63();
    EXPECT_EQ(v, a[static_cast<std::size_t>(i)]);
    EXPECT_GE(v, 0);
    distinct.insert(v);
  }
  EXPECT_EQ(distinct.size(), 100u);
  Seed(8);
  EXPECT_NE(Int63(), a[0]);
  for (int i = 0; i < 100; ++i) EXPECT_GE(Int31(), 0);
}

TEST(IdTest, DrawsFromSeveralThreadsAreAllDistinct) {
  Seed(1);
  // One vector per thread, so the generator is the only thing the threads share. 4000 distinct
  // values mean that no draw was handed out twice.
  std::vector<std::int64_t> drawn[4];
  std::vector<std::thread> threads;
  for (auto& d : drawn) {
    threads.emplace_back([&d] {
      for (int i = 0; i < 1000; ++i) d.push_back(Int63());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all;
  for (auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), 4000u);
}

TEST(IdTest, RandomSeedDiffersBetweenCalls) {
  auto a = RandomSeed();
  auto b = RandomSeed();
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_NE(a.value, b.value);
}

}  // namespace
}  // namespace holvo::util
