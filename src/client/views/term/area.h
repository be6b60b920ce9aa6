// A rectangle of the screen that a view draws into. Text columns follow
// byte offsets of the formatted text, and cells outside the screen are
// skipped; nothing is clipped to the area itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "client/views/term/screen.h"
#include "util/format.h"

namespace holvo::client::views::term {

struct area {
  std::shared_ptr<Screen> screen;
  int x = 0, y = 0, w = 0, h = 0;
  std::uint16_t fgColor = kWhite;
  std::uint16_t bgColor = kDefault;

  // Every cell of the area becomes a space in the area's colours.
  void Clear();
  // Writes text at row y, column x of the area in fg on the default background.
  void Write(std::uint16_t fg, int col, int row, std::string_view text);

  template <class... A>
  void APrintf(std::uint16_t fg, int col, int row, std::string_view format, const A&... args) {
    Write(fg, col, row, util::Sprintf(format, args...));
  }
  template <class... A>
  void Printf(int col, int row, std::string_view format, const A&... args) {
    Write(fgColor, col, row, util::Sprintf(format, args...));
  }
};

area NewArea(std::shared_ptr<Screen> screen, int x, int y, int w, int h);

}  // namespace holvo::client::views::term
