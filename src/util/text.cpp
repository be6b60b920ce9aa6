/*
 * Changes and compares letters by their ASCII codes alone, so bytes from 0x80 up pass through
 * unchanged and UTF-8 text stays intact.
 */
#include "util/text.h"

#include <cstring>

namespace holvo::util {
namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only the first letter is lowered; capitals further on in the text stay.
  if (!text.empty()) text[0] = asciiLower(text[0]);
  return text;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (char c : bytes) {
    // char may be signed, and a negative value would index outside kHex; 0xE9 gives "e9".
    auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace holvo::util
