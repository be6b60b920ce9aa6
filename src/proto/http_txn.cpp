#include "proto/http_txn.h"

#include <array>

namespace holvo::proto {
namespace {

// The bytes of an RFC 7230 token: only names made of these are rewritten.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

bool isTokenByte(char c) { return kTokenBytes[static_cast<unsigned char>(c)]; }

// The byte a canonical name has where name has c, after `upper` (the
// previous byte was '-', or this is the first).
char canonicalByte(char c, bool upper) {
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// Whether CanonicalHeaderKey would return name as it is.
bool isCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (!isTokenByte(c)) return true;
    if (canonicalByte(c, upper) != c) return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (!isTokenByte(c)) return std::string(name);  // not a header name: leave it as it came
    c = canonicalByte(c, upper);
    upper = c == '-';
  }
  return out;
}

std::string HeaderGet(const Header& h, std::string_view name) {
  // The names asked for are mostly written canonically already: those are
  // looked up as they are, without a string made for the key.
  auto it = isCanonical(name) ? h.find(name) : h.find(CanonicalHeaderKey(name));
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace holvo::proto
