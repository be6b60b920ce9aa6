/*
 * Encodes bytes as padded base64 and decodes such text, with lookup tables built at compile time.
 * The encoder accepts its input in several pieces and carries an unfinished group from one to the
 * next, so the output equals that of the pieces joined. The decoder takes four characters at a
 * time and returns an error for a bad length, character or padding.
 */
#include "util/base64.h"

#include <array>

#include "util/format.h"

namespace holvo::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> t{};
  // -1 marks bytes outside the alphabet, '=' among them, so a misplaced pad fails like any other
  // bad character.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}

constexpr auto kDecode = decodeTable();

}  // namespace

namespace {

// The two characters of every 12 bits: half the look-ups of one per
// character, which is most of the encoder's time.
constexpr std::array<std::array<char, 2>, 4096> pairTable() {
  std::array<std::array<char, 2>, 4096> t{};
  for (unsigned v = 0; v < 4096; ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}

constexpr auto kPairs = pairTable();

// The four characters of the three bytes in v's low 24 bits.
char* writeGroup(char* p, unsigned v) {
  // For "Man", v is 0x4D616E: the upper 0x4D6 splits into 19 and 22, "TW", and the lower 0x16E
  // into 5 and 46, "Fu".
  const auto& hi = kPairs[v >> 12];
  const auto& lo = kPairs[v & 4095];
  p[0] = hi[0];
  p[1] = hi[1];
  p[2] = lo[0];
  p[3] = lo[1];
  return p + 4;
}

// The last group of one or two bytes, padded.
char* writeLast(char* p, const unsigned char* held, std::size_t count) {
  // Missing bytes count as zero and their characters are then overwritten: "M" first gives "TQAA",
  // then "TQ==".
  writeGroup(p, unsigned{held[0]} << 16 | (count == 2 ? unsigned{held[1]} << 8 : 0));
  if (count == 1) p[2] = '=';
  p[3] = '=';
  return p + 4;
}

unsigned byteAt(std::string_view data, std::size_t k) { return static_cast<unsigned char>(data[k]); }

}  // namespace

// The caller provides room for four characters per started group of three bytes, counted over all
// pieces together. No terminator is written; the end of the output is returned.
char* Base64EncodeTo(char* out, std::initializer_list<std::string_view> pieces) {
  unsigned char held[3];
  std::size_t heldCount = 0;
  for (std::string_view data : pieces) {
    std::size_t i = 0;
    // First the group that the previous piece left open.
    while (heldCount > 0 && i < data.size()) {
      held[heldCount++] = static_cast<unsigned char>(data[i++]);
      if (heldCount < 3) continue;
      heldCount = 0;
      out = writeGroup(out, unsigned{held[0]} << 16 | unsigned{held[1]} << 8 | held[2]);
    }
    // End of the full groups counted from i: with 9 bytes and i at 1 it is 7, and the last two
    // bytes are held for the next piece.
    std::size_t whole = i + (data.size() - i) / 3 * 3;
    for (; i < whole; i += 3) {
      out = writeGroup(out, byteAt(data, i) << 16 | byteAt(data, i + 1) << 8 | byteAt(data, i + 2));
    }
    for (; i < data.size(); ++i) held[heldCount++] = static_cast<unsigned char>(data[i]);
  }
  return heldCount > 0 ? writeLast(out, held, heldCount) : out;
}

std::string Base64Encode(std::string_view data) {
  std::string out(Base64Length(data.size()), '\0');
  Base64EncodeTo(out.data(), {data});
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
      // A pad is accepted only in the last group, as its fourth character, or as its third when
      // the fourth is one too.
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
    // Each pad drops one byte: "TWE=" yields two bytes and "TQ==" one.
    if (pad < 2) out += static_cast<char>((n >> 8) & 255);
    if (pad < 1) out += static_cast<char>(n & 255);
  }
  return {std::move(out), {}};
}

}  // namespace holvo::util
