/*
 * Drives coroutines to their end on the calling thread, cuts inputs into repeatable pieces and
 * writes inputs to a scratch file. Both runners learn of a task's end and its exception through
 * one completion handler, but a private context is run until it is out of work, while the shared
 * one is stepped until the flag is set.
 */
#include "support/drive.h"

#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>

#include "util/runtime.h"

namespace holvo::fuzz {
namespace asio = boost::asio;

void Fail(std::string_view what) {
  std::fprintf(stderr, "==fuzz== %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

namespace {

// Spawns task on io; done and failure are set when it ends.
void spawn(asio::io_context& io, asio::awaitable<void> task, bool& done, std::exception_ptr& failure) {
  // The handler writes through references into the runner's frame, so the runner must not return
  // before it has run.
  asio::co_spawn(io, std::move(task), [&done, &failure](std::exception_ptr e) {
    failure = e;
    done = true;
  });
}

}  // namespace

void RunPrivate(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  std::exception_ptr failure;
  spawn(io, std::move(task), done, failure);
  // Returning for lack of work leaves io stopped; another task on it would need restart() first.
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!done) Fail("the task waits for an event that can never come (its context ran out of work)");
}

void RunSharedOnce() { util::IoContext().run_one(); }

void RunShared(asio::awaitable<void> task) {
  auto& io = util::IoContext();
  bool done = false;
  std::exception_ptr failure;
  spawn(io, std::move(task), done, failure);
  RunSharedUntil([&] { return done; });
  // Not run(), which would never return while the hubs have work.
  io.poll();
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::string_view> Split(std::string_view bytes, std::uint32_t seed, std::size_t maxPiece) {
  std::vector<std::string_view> pieces;
  if (maxPiece == 0) maxPiece = bytes.size() ? bytes.size() : 1;
  std::uint32_t state = seed * 2654435761u + 0x9e3779b9u;
  while (!bytes.empty()) {
    // xorshift32: cheap, and the same on every machine.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // With maxPiece 4 the remainder is 0 to 3, so n is 1 to 4.
    std::size_t n = 1 + state % maxPiece;
    if (n > bytes.size()) n = bytes.size();
    pieces.push_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return pieces;
}

ScratchFile::ScratchFile(std::string_view name) {
  char dir[] = "/tmp/holvo-fuzz-XXXXXX";
  if (!mkdtemp(dir)) Fail("no scratch folder");
  // mkdtemp has replaced the X's in dir in place.
  path_ = std::string(dir) + "/" + std::string(name);
}

void ScratchFile::Write(std::string_view bytes) const {
  // Mode "wb" truncates, so a shorter input keeps no tail of the previous one.
  std::FILE* f = std::fopen(path_.c_str(), "wb");
  if (!f) Fail("cannot write " + path_);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace holvo::fuzz
