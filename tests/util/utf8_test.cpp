/*
 * Tests UTF-8 decoding against a table of valid and malformed sequences, encodes each decoded rune
 * back to its bytes, and checks whole-string validation.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

namespace holvo::util {
namespace {

TEST(Utf8, RuneLengthAcceptsOnlyShortestValidForms) {
  struct Case {
    std::string bytes;
    std::size_t len;
    std::uint32_t rune;
  } cases[] = {
      {"a", 1, 'a'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x80", 0, 0},          // cut short
      {"\x80", 0, 0},              // stray continuation byte
  };
  for (const auto& c : cases) {
    std::uint32_t rune = 0;
    EXPECT_EQ(RuneLength(c.bytes, 0, &rune), c.len) << c.bytes;
    // Length 0 marks a rejected sequence, which has no rune to compare. For accepted input such as
    // e2 80 a8, the payload bits give 0x2028, which must encode to the same three bytes.
    if (c.len) {
      EXPECT_EQ(rune, c.rune);
      EXPECT_EQ(EncodeRune(rune), c.bytes);
    }
  }
  EXPECT_TRUE(ValidUtf8("plain \xc3\xa9t\xc3\xa9"));
  EXPECT_FALSE(ValidUtf8("bad \xff byte"));
}

}  // namespace
}  // namespace holvo::util
