/*
 * Checks the codec on literal strings, with no server involved. Answers go through two steps:
 * ParseAnswer reads the JSON and reports a server error, then DecodeRange or DecodeWatch turns the
 * parsed value into typed results.
 */
#include "etcd/codec.h"

#include <gtest/gtest.h>

namespace holvo::etcd {
namespace {

// The end is found by dropping trailing 0xff bytes and raising the last byte left: '/' (0x2f)
// becomes '0' (0x30), and "a\xff" becomes "b". If nothing is left to raise, the end is a single
// zero byte, which etcd reads as no upper bound.
TEST(EtcdCodec, PrefixEndIsTheFirstKeyPastThePrefix) {
  struct {
    std::string prefix, end;
  } cases[] = {
      {"/a/", "/a0"},
      {"a\xff", "b"},
      {"a\xff\xff", "b"},
      {"\xff", std::string(1, '\0')},  // every key from the prefix on
      {"", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixEnd(c.prefix), c.end) << c.prefix;
}

TEST(EtcdCodec, ReadsWhatTheGatewaySendsAndRefusesWhatItDoesNot) {
  // Numbers come as strings, defaults are left out, bytes are Base64.
  auto range = ParseAnswer(
      R"({"header":{"revision":"7"},"kvs":[{"key":"L2s=","value":"dg==","mod_revision":"5","lease":12}],"count":"1"})");
  ASSERT_FALSE(range.err) << range.err.Message();
  auto decoded = DecodeRange(range.value);
  ASSERT_FALSE(decoded.err) << decoded.err.Message();
  EXPECT_EQ(decoded.value.revision, 7);
  ASSERT_EQ(decoded.value.kvs.size(), 1u);
  EXPECT_EQ(decoded.value.kvs[0].key, "/k");
  EXPECT_EQ(decoded.value.kvs[0].value, "v");
  EXPECT_EQ(decoded.value.kvs[0].modRevision, 5);
  // The lease is a bare number in the input while the revisions are strings; both forms are read.
  // The version is absent and becomes 0.
  EXPECT_EQ(decoded.value.kvs[0].lease, 12);
  EXPECT_EQ(decoded.value.kvs[0].version, 0);

  EXPECT_EQ(ParseAnswer(R"({"error":"etcdserver: requested lease not found","code":5})").err.Message(),
            "etcdserver: requested lease not found");

  for (const char* bad :
       {"", "[]", "{", R"({"kvs":{}})", R"({"kvs":[{"key":"not base64!"}]})",
        R"({"kvs":[{"key":"L2s=","version":"seven"}]})", R"({"kvs":[{"key":"L2s=","lease":-1.5}]})"}) {
    // Either step may do the refusing, and the second runs only if the first passed.
    auto parsed = ParseAnswer(bad);
    EXPECT_TRUE(parsed.err || DecodeRange(parsed.value).err) << bad;
  }
}

TEST(EtcdCodec, WatchMessagesTellEventsCompactionsAndCancellations) {
  auto events = DecodeWatch(
      ParseAnswer(
          R"({"result":{"header":{"revision":"9"},"events":[{"kv":{"key":"YQ==","value":"MQ==","mod_revision":"8"}},{"type":"DELETE","kv":{"key":"Yg==","mod_revision":"9"}}]}})")
          .value);
  ASSERT_FALSE(events.err) << events.err.Message();
  ASSERT_EQ(events.value.events.size(), 2u);
  EXPECT_EQ(events.value.events[0].type, WatchEvent::Type::Put);  // the default, left out
  EXPECT_EQ(events.value.events[0].kv.value, "1");
  EXPECT_EQ(events.value.events[1].type, WatchEvent::Type::Delete);
  EXPECT_EQ(events.value.revision, 9);

  // A cancellation that carries a compact revision is reported as data, so the caller learns where
  // to resume; one without it, as below, becomes an error with the reason appended.
  auto compacted = DecodeWatch(ParseAnswer(R"({"result":{"canceled":true,"compact_revision":"3"}})").value);
  EXPECT_FALSE(compacted.err);
  EXPECT_EQ(compacted.value.compactRevision, 3);
  auto cancelled = DecodeWatch(ParseAnswer(R"({"result":{"canceled":true,"cancel_reason":"no"}})").value);
  EXPECT_EQ(cancelled.err.Message(), "etcd: the watch was cancelled: no");
  // An event without a key-value pair is refused.
  EXPECT_TRUE(DecodeWatch(ParseAnswer(R"({"result":{"events":[{"type":"DELETE"}]}})").value).err);
}

}  // namespace
}  // namespace holvo::etcd
