// Driving coroutines from a fuzz target: each input runs to its end on one
// thread, so a run is deterministic and a task that can never finish is
// reported instead of waited for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holvo::fuzz {

// Stops the run with a message on standard error: libFuzzer saves the
// input that led here.
[[noreturn]] void Fail(std::string_view what);

// Runs task on io (a context of this input alone) until the context runs
// out of work. A task that has not finished by then waits for something
// that nobody will ever do: a hang, reported through Fail. An exception
// escaping the task is rethrown, which libFuzzer reports as a crash.
void RunPrivate(boost::asio::io_context& io, boost::asio::awaitable<void> task);

// Runs task on the process's shared context (util::IoContext()), whose
// long-lived tasks (the hubs) keep it busy for good, until the task has
// finished and every handler that became ready meanwhile has run. A hang
// blocks here and is reported by libFuzzer's time-out.
void RunShared(boost::asio::awaitable<void> task);
// Runs the shared context until done() holds.
template <class F>
void RunSharedUntil(F done);
void RunSharedOnce();  // one handler, waiting for it if none is ready

// Cuts bytes into pieces at points that a small generator seeded with
// seed picks: the same input always gives the same pieces, each 1 to
// maxPiece bytes long (maxPiece 0: one piece).
std::vector<std::string_view> Split(std::string_view bytes, std::uint32_t seed, std::size_t maxPiece);

// A file for the targets whose parser reads a path: named once in a
// scratch folder of the process's own, rewritten with each input's bytes.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view name);
  const std::string& Path() const { return path_; }
  void Write(std::string_view bytes) const;

 private:
  std::string path_;
};

// The input as a view, and the first byte taken off it (0 when empty).
inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
inline std::uint8_t TakeByte(std::string_view& bytes) {
  if (bytes.empty()) return 0;
  auto b = static_cast<std::uint8_t>(bytes.front());
  bytes.remove_prefix(1);
  return b;
}

template <class F>
void RunSharedUntil(F done) {
  while (!done()) RunSharedOnce();
}

}  // namespace holvo::fuzz
