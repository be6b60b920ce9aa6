/*
 * Fixes the exact bytes of JSON output, first for quoting a single string, then for a chained
 * writer that places the commas and colons itself.
 */
#include "util/json.h"

#include <gtest/gtest.h>

namespace holvo::util {
namespace {

TEST(JsonQuote, EscapesLikeOurPeersExpect) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", R"("a\u2028b\u2029c")"},
      // Each byte of an invalid sequence is replaced on its own.
      {"\xff", R"("\ufffd")"},
      {"x\xc3", R"("x\ufffd")"},                       // cut at the end
      {"\xe2\x82" "a", R"("\ufffd\ufffda")"},          // cut in the middle
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80", R"("\ufffd")"},                         // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.out) << "input: " << c.in;
}

TEST(JsonWriter, WritesMembersInOrderWithoutWhiteSpace) {
  JsonWriter w;
  // Members keep the order of the calls, "b" before "a". The Uint value is 2^64 - 1, which a
  // signed 64-bit path could not hold, and Raw text goes in without quoting.
  w.BeginObject()
      .Key("b").Int(-3)
      .Key("a").String("<x>")
      .Key("list").BeginArray().Uint(18446744073709551615u).Bool(true).Null().BeginObject().EndObject().EndArray()
      .Key("raw").Raw(R"({"k":[1,2]})")
      .Key("empty").BeginArray().EndArray()
      .Key("f").Bool(false)
      .EndObject();
  EXPECT_EQ(w.Text(),
            R"({"b":-3,"a":"\u003cx\u003e","list":[18446744073709551615,true,null,{}],"raw":{"k":[1,2]},)"
            R"("empty":[],"f":false})");
}

TEST(JsonWriter, TopLevelArrayOfObjects) {
  JsonWriter w;
  w.BeginArray().BeginObject().Key("a").Int(1).EndObject().BeginObject().Key("a").Int(2).EndObject().EndArray();
  EXPECT_EQ(w.Take(), R"([{"a":1},{"a":2}])");
}

TEST(JsonWriter, PlainStringsAreWrittenInPlace) {
  // The view refers to string literals, which live as long as the program, so the returned lambda
  // can keep it.
  auto fillWith = [](std::string_view text) {
    return [text](char* at) { text.copy(at, text.size()); };
  };
  JsonWriter w;
  // The caller states the length first and the callback then fills exactly that many characters; a
  // length of 0 still gives a pair of quotes.
  w.BeginArray()
      .PlainString(3, fillWith("abc"))
      .PlainString(0, fillWith(""))
      .BeginObject().Key("k").PlainString(2, fillWith("+/")).Key("n").Int(1).EndObject()
      .EndArray();
  EXPECT_EQ(w.Text(), R"(["abc","",{"k":"+/","n":1}])");
}

}  // namespace
}  // namespace holvo::util
