// The screen that the dashboard draws on: a buffer of cells, a flush that
// brings the terminal up to date, and input events. One lock serialises
// every cell write and flush, so the dashboard and the request list, which
// draw from different tasks, never interleave with a flush. Once closed,
// drawing does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace holvo::client::views::term {

// Attributes: the terminal's basic palette, optionally with kBold.
enum Color : std::uint16_t {
  kDefault = 0x00,
  kBlack = 0x01,
  kRed = 0x02,
  kGreen = 0x03,
  kYellow = 0x04,
  kBlue = 0x05,
  kMagenta = 0x06,
  kCyan = 0x07,
  kWhite = 0x08,
};
inline constexpr std::uint16_t kBold = 0x0100;

struct Event {
  enum Kind { Key, Resize, Mouse, Error, None } kind = None;
  std::uint16_t key = 0;
  std::uint32_t ch = 0;
  std::string error;
};

inline constexpr std::uint16_t kKeyCtrlC = 0x03;

class Screen {
 public:
  virtual ~Screen() = default;

  // Cell writes; cells outside the buffer are skipped, and a control
  // character is written as its stand-in (see InertRune).
  void SetCell(int x, int y, std::uint32_t ch, std::uint16_t fg, std::uint16_t bg);
  void Flush();
  int Width();
  // Gives the terminal back; later draws do nothing.
  void Close();
  bool Closed();

  // Waits for the next input event (up to about a tenth of a second;
  // None when nothing happened). Called from the input thread only.
  virtual Event PollEvent() = 0;

 protected:
  virtual void setCell(int x, int y, std::uint32_t ch, std::uint16_t fg, std::uint16_t bg) = 0;
  virtual void flush() = 0;
  virtual int width() = 0;
  virtual int height() = 0;
  virtual void close() = 0;

  std::mutex mu_;  // guards the cell buffer and the terminal
  bool closed_ = false;
};

// The real terminal (termbox on /dev/tty); null when it cannot be taken over.
std::shared_ptr<Screen> OpenTerminal(std::string& error);

// An in-memory screen for tests: Text(y) reads a row back.
class MemoryScreen : public Screen {
 public:
  MemoryScreen(int w, int h);
  Event PollEvent() override { return {}; }
  std::string Text(int y);
  std::uint16_t Fg(int x, int y);
  int Flushes();

 protected:
  void setCell(int x, int y, std::uint32_t ch, std::uint16_t fg, std::uint16_t bg) override;
  void flush() override { ++flushes_; }
  int width() override { return w_; }
  int height() override { return h_; }
  void close() override {}

 private:
  struct Cell {
    std::uint32_t ch = ' ';
    std::uint16_t fg = 0, bg = 0;
  };
  int w_, h_;
  std::vector<Cell> cells_;
  int flushes_ = 0;
};

}  // namespace holvo::client::views::term
