/*
 * Tests three independent text helpers: case-insensitive comparison, errno messages and hex
 * encoding.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace holvo::util {
namespace {

TEST(EqualFold, IgnoresAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // '@' (0x40) and '`' (0x60) differ by 0x20, just as 'A' and 'a' do, so folding that ignores the
  // letter range would wrongly match them.
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"ClientId", "clientid", true},
      {"ClientId", "ClientIds", false},
      {"@[`{", "`{@[", false},          // the neighbours of the letters are not letters
      {"\xc3\xa4", "\xc3\x84", false},  // no folding beyond ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(ErrnoText, IsTheSystemsTextInLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

TEST(HexEncode, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length is needed because the leading zero byte would otherwise end the string at
  // once.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

}  // namespace
}  // namespace holvo::util
