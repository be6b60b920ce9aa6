#include "client/views/term/area.h"

#include "util/utf8.h"

namespace holvo::client::views::term {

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
    // The character that starts at byte k goes to the column of that byte;
    // a stray byte stands for the replacement character.
    std::uint32_t rune = util::kReplacementRune;
    std::size_t len = util::RuneLength(text, k, &rune);
    if (len == 0) {
      rune = util::kReplacementRune;
      len = 1;
    }
    screen->SetCell(x + col + static_cast<int>(k), y + row, rune, fg, kDefault);
    k += len;
  }
}

}  // namespace holvo::client::views::term
