/*
 * Runs one table through the encoder, the length calculation and the decoder, then compares the
 * encoder that takes pieces with the one that takes the whole string.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

namespace holvo::util {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardForm) {
  struct {
    std::string data;
    std::string text;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.text) << c.data;
    EXPECT_EQ(Base64Length(c.data.size()), c.text.size()) << c.data;
    EXPECT_EQ(Base64Decode(c.text).value, c.data) << c.text;
  }
  // Offsets count from 0: "Zg=" ends where a second '=' is due, at 3, while in "Z=g=" the padding
  // comes too early, at 1.
  EXPECT_EQ(Base64Decode("Zg=").err.Message(), "illegal base64 data at input byte 3");
  EXPECT_EQ(Base64Decode("Z=g=").err.Message(), "illegal base64 data at input byte 1");
}

// Pieces of every length, empty ones included, give the text of the whole,
// written in place into room of its exact size.
TEST(Base64, EncodeToJoinsPiecesWherePiecesEnd) {
  const std::string data = "holvo\xff\x01 wire form!";
  const std::string whole = Base64Encode(data);
  for (std::size_t a = 0; a <= data.size(); ++a) {
    for (std::size_t b = a; b <= data.size(); ++b) {
      std::string_view first = std::string_view(data).substr(0, a);
      std::string_view middle = std::string_view(data).substr(a, b - a);
      std::string_view last = std::string_view(data).substr(b);
      // The spare last byte holds '.', which is outside the base64 alphabet, so a write past the
      // end shows. The 18 data bytes need 24 characters; with a = 1 and b = 3 the encoder must
      // carry bytes across pieces to form groups of three.
      std::string room(whole.size() + 1, '.');
      char* end = Base64EncodeTo(room.data(), {first, "", middle, last});
      EXPECT_EQ(room.substr(0, end - room.data()), whole) << a << " " << b;
      EXPECT_EQ(end, room.data() + whole.size()) << a << " " << b;
      EXPECT_EQ(room.back(), '.') << a << " " << b;
    }
  }
}

}  // namespace
}  // namespace holvo::util
