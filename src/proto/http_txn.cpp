#include "proto/http_txn.h"

namespace holvo::proto {
namespace {

// The bytes of an RFC 7230 token: only names made of these are rewritten.
bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : out) {
    if (!isTokenByte(c)) return out;  // not a header name: leave it as it came
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::string HeaderGet(const Header& h, std::string_view name) {
  auto it = h.find(CanonicalHeaderKey(name));
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace holvo::proto
