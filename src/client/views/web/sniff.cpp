/*
 * Guesses a media type from the first bytes of a body. DetectContentType cuts the data to
 * kSniffLen and walks kSignatures in order; std::visit picks the match overload for each entry's
 * kind, and the first non-empty type is the answer. When no signature fits, textOrBinary decides
 * between plain text and arbitrary bytes. An empty view means "no match" throughout, so a table
 * entry must carry a non-empty type. The table is constant and the functions keep no state.
 */
#include "client/views/web/sniff.h"

#include <array>
#include <cstdint>
#include <variant>

namespace holvo::client::views::web {
namespace {

using namespace std::string_view_literals;

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A byte that ends a tag name: a blank or ">".
bool endsTag(unsigned char c) { return c == ' ' || c == '>'; }

std::string_view skipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// The data begins with the pattern.
struct Exact {
  // A pattern with a zero byte needs the sv suffix, because a view made from a plain literal stops
  // at the first zero: "Rar!\x1A\x07\x00" would shrink from 7 bytes to 6.
  std::string_view pattern;
  std::string_view type;
};

// Each byte of the data, masked, equals the pattern's byte.
struct Masked {
  // Must be at least as long as the pattern, whose length drives the loop in match. Where a mask
  // byte is 0 the pattern byte must be 0 too, and then any data byte fits, as for the four bytes
  // between "RIFF" and "WAVE".
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
  bool skipWs = false;
};

// An HTML tag, letters in any case, after white space, ended by a blank or ">".
struct Html {
  // Letters must be upper case here, since match folds only the data's letters.
  std::string_view tag;
};

// An ISO base media file whose brands include "mp4".
struct Mp4 {};

using Signature = std::variant<Exact, Masked, Html, Mp4>;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

std::string_view match(const Exact& s, std::string_view data) {
  return data.starts_with(s.pattern) ? s.type : ""sv;
}

std::string_view match(const Masked& s, std::string_view data) {
  if (s.skipWs) data = skipWhitespace(data);
  if (data.size() < s.pattern.size()) return "";
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    // All three operands are plain char, so bytes above 0x7F are widened the same way on both
    // sides and still compare equal.
    if ((data[i] & s.mask[i]) != s.pattern[i]) return "";
  }
  return s.type;
}

std::string_view match(const Html& s, std::string_view data) {
  data = skipWhitespace(data);
  // The extra byte is the one that ends the tag; without it the read after the loop would pass the
  // end of the data.
  if (data.size() < s.tag.size() + 1) return "";
  for (std::size_t i = 0; i < s.tag.size(); ++i) {
    unsigned char want = s.tag[i];
    unsigned char have = data[i];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // letter, so "<", "!" and digits must match exactly.
    if (want >= 'A' && want <= 'Z') have &= 0xDF;  // upper-case the letter
    if (want != have) return "";
  }
  // The ending byte keeps short tags from claiming longer ones: "<body>" fails the "<B" entry at
  // 'o' and is matched later by "<BODY", which '>' follows.
  return endsTag(static_cast<unsigned char>(data[s.tag.size()])) ? kHtml : ""sv;
}

std::string_view match(const Mp4&, std::string_view data) {
  // Twelve bytes hold the box size, the "ftyp" mark and the first brand.
  if (data.size() < 12) return "";
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The size is big-endian and counts the whole box. Since the data is already cut to kSniffLen, a
  // box larger than that is not recognised. This check also keeps the four-byte steps below inside
  // the data.
  if (data.size() < boxSize || boxSize % 4 != 0) return "";
  if (data.substr(4, 4) != "ftyp") return "";
  // With a box size of 24 this looks at offsets 8, 16 and 20. Only three bytes of a brand are
  // compared, so "mp41" and "mp42" both count; a size of 8 or less leaves nothing to look at.
  for (std::size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return "video/mp4";
  }
  return "";
}

// In the standard's order: the first signature that matches wins.
const std::array kSignatures = {
    Signature{Html{"<!DOCTYPE HTML"}},
    Signature{Html{"<HTML"}},
    Signature{Html{"<HEAD"}},
    Signature{Html{"<SCRIPT"}},
    Signature{Html{"<IFRAME"}},
    Signature{Html{"<H1"}},
    Signature{Html{"<DIV"}},
    Signature{Html{"<FONT"}},
    Signature{Html{"<TABLE"}},
    Signature{Html{"<A"}},
    Signature{Html{"<STYLE"}},
    Signature{Html{"<TITLE"}},
    Signature{Html{"<B"}},
    Signature{Html{"<BODY"}},
    Signature{Html{"<BR"}},
    Signature{Html{"<P"}},
    Signature{Html{"<!--"}},
    Signature{Masked{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true}},
    Signature{Exact{"%PDF-"sv, "application/pdf"}},
    Signature{Exact{"%!PS-Adobe-"sv, "application/postscript"}},
    // Byte order marks.
    Signature{Masked{"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"}},
    Signature{Masked{"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"}},
    Signature{Masked{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"}},
    // Images.
    Signature{Exact{"\x00\x00\x01\x00"sv, "image/x-icon"}},
    Signature{Exact{"\x00\x00\x02\x00"sv, "image/x-icon"}},
    Signature{Exact{"BM"sv, "image/bmp"}},
    Signature{Exact{"GIF87a"sv, "image/gif"}},
    Signature{Exact{"GIF89a"sv, "image/gif"}},
    Signature{Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                     "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"}},
    Signature{Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"}},
    Signature{Exact{"\xFF\xD8\xFF"sv, "image/jpeg"}},
    // Audio and video.
    Signature{Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv,
                     "audio/aiff"}},
    Signature{Masked{"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"}},
    Signature{Masked{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"}},
    Signature{Masked{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"}},
    Signature{Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv,
                     "video/avi"}},
    Signature{Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
                     "audio/wave"}},
    Signature{Mp4{}},
    Signature{Exact{"\x1A\x45\xDF\xA3"sv, "video/webm"}},
    // Fonts: the embedded OpenType one is 34 bytes of anything, then "LP".
    Signature{Masked{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
                     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
                     "application/vnd.ms-fontobject"}},
    Signature{Exact{"\x00\x01\x00\x00"sv, "font/ttf"}},
    Signature{Exact{"OTTO"sv, "font/otf"}},
    Signature{Exact{"ttcf"sv, "font/collection"}},
    Signature{Exact{"wOFF"sv, "font/woff"}},
    Signature{Exact{"wOF2"sv, "font/woff2"}},
    // Archives.
    Signature{Exact{"\x1F\x8B\x08"sv, "application/x-gzip"}},
    Signature{Exact{"PK\x03\x04"sv, "application/zip"}},
    Signature{Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"}},
    Signature{Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"}},
    Signature{Exact{"\x00\x61\x73\x6D"sv, "application/wasm"}},
};

// Text unless a byte that never appears in text shows up.
std::string_view textOrBinary(std::string_view data) {
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do all
    // bytes from 0x20 up: the data is not checked to be valid UTF-8. Empty data comes out as text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // A shorter body is left whole, as substr stops at the end. Bytes past the limit have no say, so
  // a zero byte at offset 512 does not make a text body binary.
  data = data.substr(0, kSniffLen);
  for (const auto& signature : kSignatures) {
    auto type = std::visit([&](const auto& s) { return match(s, data); }, signature);
    if (!type.empty()) return std::string(type);
  }
  return std::string(textOrBinary(data));
}

}  // namespace holvo::client::views::web
