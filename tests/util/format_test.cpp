/*
 * Compares formatted text with expected strings for Go-style verbs, including what appears when
 * verbs and arguments do not match.
 */
#include "util/format.h"

#include <gtest/gtest.h>

namespace holvo::util {
namespace {

struct Case {
  std::string got;
  std::string want;
};

TEST(Sprintf, VerbsAndMarkers) {
  // Mismatches are written into the result instead of failing: a wrong type, a missing argument,
  // an extra one and a lone '%' each have their own marker. In "%05d" the sign counts towards the
  // width and the zeros follow it, so -7 gives "-0007".
  const Case cases[] = {
      {Sprintf("%s:%x", "ctl", 1000), "ctl:3e8"},
      {Sprintf("%s:%x", "ctl", 0), "ctl:0"},
      {Sprintf("%d", -42), "-42"},
      {Sprintf("%-30s|", "Tunnel Status"), "Tunnel Status                 |"},
      {Sprintf("%.2fms", 1.005 * 1000), "1005.00ms"},
      {Sprintf("%.2f", 0.0), "0.00"},
      {Sprintf("%v", std::vector<std::string>{"80", "81"}), "[80 81]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%q", std::string("\xff")), "\"\\xff\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("ends with %"), "ends with %!(NOVERB)"},
      {Sprintf("%v %v", true, 2.5), "true 2.5"},
      {Sprintf("%5d|%-5d|%05d", 7, 7, -7), "    7|7    |-0007"},
      {Sprintf("%x", std::string("hi")), "6869"},
      {Sprintf("%v", static_cast<std::uint16_t>(2222)), "2222"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, WidthCountsCharactersNotBytes) {
  // The two bytes are one character, so width 4 adds three spaces; counting bytes would add only
  // two.
  EXPECT_EQ(Sprintf("%-4s|", "\xc3\xa9"), "\xc3\xa9   |");
}

}  // namespace
}  // namespace holvo::util
