#include "client/views/term/screen.h"

#include "client/views/term/inert.h"
#include "util/utf8.h"

#include <poll.h>
#include <termbox.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace holvo::client::views::term {

void Screen::SetCell(int x, int y, std::uint32_t ch, std::uint16_t fg, std::uint16_t bg) {
  std::lock_guard lock(mu_);
  if (closed_ || x < 0 || y < 0 || x >= width() || y >= height()) return;
  setCell(x, y, InertRune(ch), fg, bg);
}

void Screen::Flush() {
  std::lock_guard lock(mu_);
  if (!closed_) flush();
}

int Screen::Width() {
  std::lock_guard lock(mu_);
  return closed_ ? 0 : width();
}

void Screen::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  close();
}

bool Screen::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

// termbox is not thread-safe: every call, the event peek included, runs under
// the screen's lock. The input thread waits for input on the terminal without
// the lock and only then peeks.
class TermboxScreen : public Screen {
 public:
  explicit TermboxScreen(int fd) : fd_(fd) {}

  Event PollEvent() override {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 100);  // a resize shows up on the next peek at the latest
    std::lock_guard lock(mu_);
    if (closed_) return {};
    tb_event ev{};
    int kind = tb_peek_event(&ev, 0);
    Event out;
    switch (kind) {
      case TB_EVENT_KEY:
        out.kind = Event::Key;
        out.key = ev.key;
        out.ch = ev.ch;
        break;
      case TB_EVENT_RESIZE:
        out.kind = Event::Resize;
        break;
      case TB_EVENT_MOUSE:
        out.kind = Event::Mouse;
        break;
      case -1:
        out.kind = Event::Error;
        out.error = "terminal input failed";
        break;
      default:
        break;
    }
    return out;
  }

 protected:
  void setCell(int x, int y, std::uint32_t ch, std::uint16_t fg, std::uint16_t bg) override {
    tb_change_cell(x, y, ch, fg, bg);
  }
  void flush() override { tb_present(); }
  int width() override { return tb_width(); }
  int height() override { return tb_height(); }
  void close() override { tb_shutdown(); }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<Screen> OpenTerminal(std::string& error) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    error = "standard input or output is not a terminal";
    return nullptr;
  }
  // tb_init opens the controlling terminal itself (its fd-taking variant
  // misreads the terminal's size); input is waited for on standard input,
  // which is the same terminal.
  int rc = tb_init();
  if (rc == TB_EUNSUPPORTED_TERMINAL) {
    // termbox knows a handful of terminal types; most others (tmux-256color,
    // xterm-kitty, ...) speak the same basic sequences as one it knows.
    const char* term = std::getenv("TERM");
    std::string_view t = term ? term : "";
    ::setenv("TERM", t.starts_with("tmux") || t.starts_with("screen") ? "screen" : "xterm", 1);
    rc = tb_init();
  }
  if (rc < 0) {
    error = "cannot take over the terminal";
    return nullptr;
  }
  tb_select_input_mode(TB_INPUT_ESC);
  tb_select_output_mode(TB_OUTPUT_NORMAL);
  tb_clear();
  return std::make_shared<TermboxScreen>(STDIN_FILENO);
}

MemoryScreen::MemoryScreen(int w, int h) : w_(w), h_(h), cells_(static_cast<std::size_t>(w * h)) {}

void MemoryScreen::setCell(int x, int y, std::uint32_t ch, std::uint16_t fg, std::uint16_t bg) {
  cells_[static_cast<std::size_t>(y * w_ + x)] = Cell{ch, fg, bg};
}

std::string MemoryScreen::Text(int y) {
  std::lock_guard lock(mu_);
  std::string out;
  for (int x = 0; x < w_; ++x) {
    out += util::EncodeRune(cells_[static_cast<std::size_t>(y * w_ + x)].ch);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::uint16_t MemoryScreen::Fg(int x, int y) {
  std::lock_guard lock(mu_);
  return cells_[static_cast<std::size_t>(y * w_ + x)].fg;
}

int MemoryScreen::Flushes() {
  std::lock_guard lock(mu_);
  return flushes_;
}

}  // namespace holvo::client::views::term
