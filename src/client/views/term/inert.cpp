#include "client/views/term/inert.h"

#include "util/utf8.h"

namespace holvo::client::views::term {

std::uint32_t InertRune(std::uint32_t rune) {
  constexpr std::uint32_t kControlPictures = 0x2400;  // U+2400 SYMBOL FOR NULL ...
  constexpr std::uint32_t kDel = 0x7F, kDelPicture = 0x2421;
  if (rune < 0x20) return kControlPictures + rune;
  if (rune == kDel) return kDelPicture;
  // C1 controls have no pictures; terminals that read 8-bit controls would
  // act on them (U+009B starts a sequence as ESC [ does).
  if (rune >= 0x80 && rune <= 0x9F) return util::kReplacementRune;
  // Beyond Unicode or a surrogate: not a character a terminal can show.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return util::kReplacementRune;
  return rune;
}

}  // namespace holvo::client::views::term
