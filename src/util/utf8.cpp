/*
 * Decodes and checks UTF-8 one sequence at a time, and encodes code points the other way.
 * RuneLength holds the validity rules: the first byte fixes the length and narrows the range of
 * the second. ValidUtf8 applies it from sequence to sequence, skipping eight bytes at once where
 * they are all ASCII.
 */
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace holvo::util {

// i must be less than s.size(). On a result of 0 *rune is left as it was, and the caller decides
// how far to move on.
std::size_t RuneLength(std::string_view s, std::size_t i, std::uint32_t* rune) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned b0 = byte(i);
  if (b0 < 0x80) {
    if (rune) *rune = b0;
    return 1;
  }
  std::size_t len;
  std::uint32_t code;
  unsigned lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  // C0 and C1 could only start overlong forms, and 80 to BF only continue a sequence, so they all
  // end in the 0 below.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    code = b0 & 0x07;
    // A smaller second byte would encode a value below U+10000, which fits in three bytes.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    // Each further byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  if (rune) *rune = code;
  return len;
}

namespace {

// Whether the 8 bytes at p are all ASCII: the common case of the texts
// checked (heads, JSON, markup), taken a word at a time.
bool asciiWord(const char* p) {
  std::uint64_t word;
  // Copied because p need not be aligned for a 64-bit read.
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Eight ASCII bytes are eight whole sequences, so i stays on a boundary. Otherwise one
    // sequence is decoded and the word test is tried again after it.
    if (i + 8 <= s.size() && asciiWord(s.data() + i)) {
      i += 8;
      continue;
    }
    std::size_t len = RuneLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The caller must pass a real code point: a surrogate is not refused here and gives bytes that
// RuneLength rejects. 0x20AC takes the third branch and gives E2 82 AC.
std::string EncodeRune(std::uint32_t r) {
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

}  // namespace holvo::util
