/*
 * Decodes in one pass from left to right and stops at the first malformed escape, returning an
 * error and no partial text. Decoded bytes are not looked at again, so "%252F" becomes "%2F", not
 * "/".
 */
#include "util/percent.h"

#include "util/format.h"

namespace holvo::util {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%') {
      // The length is tested first so that both digits can be indexed: "a%4" has i + 2 = 3 and
      // size 3, and fails with "%4".
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return {{}, Errorf("invalid URL escape %q", std::string(s.substr(i, 3)))};
      }
      // For "%2F" this is 2 << 4 | 15 = 47, a slash.
      out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return {std::move(out), {}};
}

}  // namespace holvo::util
