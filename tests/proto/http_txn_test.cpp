/*
 * Runs a table of header names through CanonicalHeaderKey, then looks up values with HeaderGet
 * under several spellings of one key.
 */
#include "proto/http_txn.h"

#include <gtest/gtest.h>

namespace holvo::proto {
namespace {

TEST(CanonicalHeaderKey, RewritesTokensOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"Www-Authenticate", "Www-Authenticate"},  // no special spellings
      {"etag", "Etag"},
      {"x--a", "X--A"},
      {"-foo", "-Foo"},
      {"a1b-2c", "A1b-2c"},
      {"", ""},
      {"foo bar", "foo bar"},  // not a token: left as it came
      {"foo:bar", "foo:bar"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HeaderGet, FirstValueByAnySpelling) {
  // The key is stored in canonical form while the lookups vary in case. X-Empty is present with no
  // values, and must read as "" just as an absent key does.
  Header h{{"Upgrade", {"websocket", "h2c"}}, {"X-Empty", {}}};
  EXPECT_EQ(HeaderGet(h, "upgrade"), "websocket");
  EXPECT_EQ(HeaderGet(h, "UPGRADE"), "websocket");
  EXPECT_EQ(HeaderGet(h, "X-Empty"), "");
  EXPECT_EQ(HeaderGet(h, "Missing"), "");
}

}  // namespace
}  // namespace holvo::proto
