/*
 * Feeds makeBody a header and raw bytes and checks the record it builds: the untouched bytes as
 * Base64, the bare content type, and the verdict on JSON, XML or form content. A syntax error is
 * reported in that record through Error and ErrorOffset. An offset of -1 means that there is no
 * position to show, which can be the case with or without an error.
 */
#include "client/views/web/body.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace holvo::client::views::web {
namespace {

proto::Header typed(std::string type) { return {{"Content-Type", {std::move(type)}}}; }

TEST(MakeBody, WithoutContentTypeKeepsOnlyTheBytes) {
  auto b = makeBody({}, "");
  EXPECT_EQ(b.Length, 0);
  EXPECT_EQ(b.Text.Base64(), "");
  EXPECT_EQ(b.RawContentType, "");
  EXPECT_EQ(b.ContentType, "");
  EXPECT_EQ(b.Error, "");
  EXPECT_EQ(b.ErrorOffset, -1);
  EXPECT_FALSE(b.Form);

  // The explicit length keeps the zero byte, which would otherwise end the string after one byte.
  // Bytes ff 00 01 encode to /wAB.
  auto binary = makeBody({}, std::string("\xff\x00\x01", 3));
  EXPECT_EQ(binary.Length, 3);
  EXPECT_EQ(binary.Text.Base64(), "/wAB");
}

// JSON offsets count the bytes read up to and including the offending one: in {"a":} the brace at
// index 5 gives 6, and a text that ends early gives its length. The mismatched XML end tag is
// reported at its zero-based start, 8.
TEST(MakeBody, ChecksJsonAndXml) {
  struct {
    std::string type, body;
    bool fails;
    std::int64_t offset;
  } cases[] = {
      {"application/json; charset=utf-8", R"({"a": [1, 2.5, "x"]})", false, -1},
      {"application/json", " \n{}\n ", false, -1},
      {"application/json", R"({"a":})", true, 6},
      {"application/json", "", true, 0},
      {"application/json", R"({"a":1)", true, 6},
      {"application/json", "{} x", true, 4},
      {"Application/JSON", "not json", false, -1},  // the type is compared exactly
      {"text/xml", "<a>\n  <b>text</b>\n</a>", false, -1},
      {"application/xml", "<?xml version=\"1.0\"?>\n<!-- c -->\n<a/>trailing junk", false, -1},
      {"text/xml", "<a>\n<b>\n</a>", true, 8},
      {"text/xml", "<a>&nope;</a>", true, 0},
      {"text/xml", "", true, -1},
      {"text/xml", "<?xml version=\"1.1\"?><a/>", true, -1},
      {"text/xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", true, -1},
      {"text/plain", "{", false, -1},
  };
  for (const auto& c : cases) {
    auto b = makeBody(typed(c.type), c.body);
    EXPECT_EQ(!b.Error.empty(), c.fails) << c.type << " " << c.body << ": " << b.Error;
    EXPECT_EQ(b.ErrorOffset, c.offset) << c.type << " " << c.body;
    EXPECT_FALSE(b.Form);
    EXPECT_EQ(b.Text.Base64(), util::Base64Encode(c.body));
  }
  // Parameters and outer spaces are cut from the type, but its case is kept.
  EXPECT_EQ(makeBody(typed(" application/json ; charset=utf-8"), "{}").ContentType, "application/json");
  EXPECT_EQ(makeBody(typed("Application/JSON"), "{}").ContentType, "Application/JSON");
}

TEST(MakeBody, ParsesForms) {
  // Both & and ; separate pairs, + becomes a space and %21 an exclamation mark. The empty pair is
  // skipped, d without = gets an empty value, and the bad escape drops its own pair while the rest
  // is still parsed.
  auto b = makeBody(typed("application/x-www-form-urlencoded"), "a=1&bad=%zz&a=2;c=x+y%21&&d");
  ASSERT_TRUE(b.Form);
  Values want{{"a", {"1", "2"}}, {"c", {"x y!"}}, {"d", {""}}};
  EXPECT_EQ(*b.Form, want);
  EXPECT_EQ(b.Error, "invalid URL escape \"%zz\"");
  EXPECT_EQ(b.ErrorOffset, -1);
}

TEST(MakeBody, MarksACutBodyAndDoesNotJudgeIt) {
  // The same text fails at offset 6 when it is whole; with the third argument set, its early end
  // is no error.
  auto b = makeBody(typed("application/json"), R"({"a":)", true);
  EXPECT_TRUE(b.Truncated);
  EXPECT_EQ(b.Error, "");
  EXPECT_EQ(b.ErrorOffset, -1);
}

}  // namespace
}  // namespace holvo::client::views::web
