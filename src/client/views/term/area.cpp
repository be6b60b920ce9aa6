#include "client/views/term/area.h"

namespace holvo::term {

area NewArea(std::shared_ptr<Screen> screen, int x, int y, int w, int h) {
  return area{std::move(screen), x, y, w, h, kWhite, kDefault};
}

void area::Clear() {
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) screen->SetCell(x + col, y + row, ' ', fgColor, bgColor);
  }
}

void area::Write(std::uint16_t fg, int col, int row, std::string_view text) {
  std::size_t k = 0;
  while (k < text.size()) {
    // Decode the character that starts at byte k; a stray byte stands for
    // the replacement character. Its column is the byte offset.
    unsigned char c = static_cast<unsigned char>(text[k]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    std::uint32_t rune = 0xFFFD;
    if (len == 1) {
      rune = c;
    } else if (len > 1 && k + len <= text.size()) {
      rune = c & (0x7F >> len);
      bool ok = true;
      for (std::size_t i = 1; i < len; ++i) {
        unsigned char cc = static_cast<unsigned char>(text[k + i]);
        ok = ok && (cc & 0xC0) == 0x80;
        rune = (rune << 6) | (cc & 0x3F);
      }
      if (!ok) {
        rune = 0xFFFD;
        len = 1;
      }
    } else {
      len = 1;
    }
    screen->SetCell(x + col + static_cast<int>(k), y + row, rune, fg, kDefault);
    k += len;
  }
}

}  // namespace holvo::term
