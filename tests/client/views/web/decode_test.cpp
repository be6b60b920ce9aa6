/*
 * Compresses known text with zlib and checks that the content decoding gives it back, from the
 * single decoder up to makeBody. DecodableEncoding reduces a header to an encoding name,
 * DecodeContent undoes that encoding within a size bound, and makeBody judges the decoded text
 * while keeping the original bytes. Damaged input has two outcomes: a stream that breaks off
 * yields what was readable, marked as truncated, and one that can't be read from the start yields
 * nothing.
 */
#include "client/views/web/decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "client/views/web/body.h"

namespace holvo::client::views::web {
namespace {

// windowBits as deflateInit2 takes them: 16+15 gzip, 15 zlib, -15 raw.
std::string compress(std::string_view data, int windowBits) {
  // Zeroed fields select zlib's default allocator; deflateInit2 reads them, so they must be set
  // before it.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The whole stream is written by one deflate call, so the buffer must hold the worst case; with
  // too little room the call would not return Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused room. Left in, its zero bytes would stand between the two gzip members
  // joined further down.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::string kJson = R"({"name":"holvo","items":[1,2,3]})";

// The name deflate is used for both zlib-wrapped and raw data, so the decoder has to tell them
// apart by the bytes.
TEST(DecodeContent, GzipZlibAndRawDeflate) {
  struct Case {
    std::string encoding;
    int windowBits;
  } cases[] = {{"gzip", 16 + 15}, {"deflate", 15}, {"deflate", -15}};
  for (const auto& c : cases) {
    auto decoded = DecodeContent(c.encoding, compress(kJson, c.windowBits));
    ASSERT_TRUE(decoded) << c.windowBits;
    EXPECT_EQ(decoded->Bytes, kJson);
    EXPECT_EQ(decoded->Encoding, c.encoding);
    EXPECT_FALSE(decoded->Truncated);
  }
  // Two gzip members one after the other are one body.
  auto two = DecodeContent("gzip", compress("ab", 31) + compress("cd", 31));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Bytes, "abcd");
}

TEST(DecodeContent, StopsAtTheBoundAndAtACutOrBrokenStream) {
  std::string zeros(1 << 20, '\0');
  // A megabyte of zeros packs into a tiny stream. The third argument bounds the output, not the
  // input: exactly 4096 bytes come out and the rest is reported as truncated.
  auto bomb = DecodeContent("gzip", compress(zeros, 31), 4096);
  ASSERT_TRUE(bomb);
  EXPECT_EQ(bomb->Bytes.size(), 4096u);
  EXPECT_TRUE(bomb->Truncated);

  std::string text(100000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  std::string gz = compress(text, 31);
  auto cut = DecodeContent("gzip", gz.substr(0, gz.size() / 2));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->Truncated);
  // Compares a prefix of whatever length came out, since how much half a stream yields depends on
  // the compressor.
  EXPECT_EQ(cut->Bytes, text.substr(0, cut->Bytes.size()));

  EXPECT_FALSE(DecodeContent("gzip", "not gzip at all"));
  EXPECT_FALSE(DecodeContent("deflate", "not deflate"));
  // The data is valid gzip, so it is the encoding name that gets this refused.
  EXPECT_FALSE(DecodeContent("br", compress(kJson, 31)));
  EXPECT_FALSE(DecodeContent("gzip", ""));
}

// Case and outer spaces don't matter, and x-gzip is reported as gzip. Two codings are refused
// whether they share one value or come as two; an empty result means there is nothing to decode.
TEST(DecodableEncoding, GzipAndDeflateOnly) {
  struct Case {
    proto::Header header;
    std::string want;
  } cases[] = {
      {{{"Content-Encoding", {"gzip"}}}, "gzip"},
      {{{"Content-Encoding", {"GZIP "}}}, "gzip"},
      {{{"Content-Encoding", {"x-gzip"}}}, "gzip"},
      {{{"Content-Encoding", {"deflate"}}}, "deflate"},
      {{{"Content-Encoding", {"br"}}}, ""},
      {{{"Content-Encoding", {"gzip, br"}}}, ""},  // layered: not ours to undo
      {{{"Content-Encoding", {"gzip", "gzip"}}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodableEncoding(c.header), c.want);
}

TEST(MakeBody, AGzipJsonBodyIsCheckedAsItsDecodedJson) {
  proto::Header header = {{"Content-Type", {"application/json"}}, {"Content-Encoding", {"gzip"}}};
  std::string gz = compress(kJson, 31);
  auto b = makeBody(header, gz);
  EXPECT_EQ(b.Error, "");
  EXPECT_EQ(b.ErrorOffset, -1);
  // Length counts the compressed bytes that came in, not the decoded text.
  EXPECT_EQ(b.Length, static_cast<std::int64_t>(gz.size()));
  EXPECT_EQ(b.Text.Join(), gz);  // the bytes as they came stay
  ASSERT_TRUE(b.Decoded);
  EXPECT_EQ(b.Decoded->Bytes, kJson);
  EXPECT_FALSE(b.Decoded->Binary);

  auto broken = makeBody(header, compress("{\"a\":}", 31));
  EXPECT_NE(broken.Error, "");
  // The offset points into the decoded text, where {"a":} fails at 6, and not into the gzip bytes.
  EXPECT_EQ(broken.ErrorOffset, 6);

  auto plain = makeBody({{"Content-Type", {"application/json"}}}, kJson);
  EXPECT_FALSE(plain.Decoded);
}

}  // namespace
}  // namespace holvo::client::views::web
