/*
 * Converts between bytes and Base64 text, working in groups of 3 bytes and 4 characters. Both
 * directions use the one alphabet: the encoder indexes it and the decoder uses a reverse table
 * built from it at compile time, so the two can't drift apart.
 */
#include "client/views/web/base64.h"

#include <array>

#include "util/format.h"

namespace holvo::web {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> t{};
  // -1 marks a character outside the alphabet, "=" included, so padding has to be handled before
  // the lookup.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}

constexpr auto kDecode = decodeTable();

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into the 6-bit values 19, 22, 5 and 46: "TWFu".
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    // One or two bytes are left, with the missing ones as zero bits: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

util::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return {{}, util::Errorf("illegal base64 data at input byte %d", text.size())};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      bool last = i + 4 == text.size();
      // Padding counts only in the last group, as its fourth character or as its third and fourth
      // together.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = kDecode[static_cast<unsigned char>(c)];
      if (v[k] < 0 || pad > 0) return {{}, util::Errorf("illegal base64 data at input byte %d", i + k)};
    }
    unsigned n = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16);
    // Each "=" stands for one byte less: "TQ==" has pad 2 and gives only "M".
    if (pad < 2) out += static_cast<char>((n >> 8) & 255);
    if (pad < 1) out += static_cast<char>(n & 255);
  }
  return {std::move(out), {}};
}

}  // namespace holvo::web
