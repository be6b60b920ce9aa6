// What may reach a terminal cell. Visitors choose paths, methods and
// header texts, local services their status texts, the tunnel server the
// public URLs; a control character among them would be a command to the
// terminal (a new window title, the clipboard, a wiped screen), so every
// cell shows a visible stand-in for one instead.
#pragma once

#include <cstdint>

namespace holvo::client::views::term {

// The character a cell shows for rune: C0 controls and DEL as their
// control pictures (U+2400 to U+2421), C1 controls as U+FFFD, every other
// rune as itself.
std::uint32_t InertRune(std::uint32_t rune);

}  // namespace holvo::client::views::term
