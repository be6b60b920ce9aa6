// Both programs hold one descriptor per connection leg; the soft limit that
// a shell hands down (often 1024) is far below what a busy tunnel needs,
// while the hard limit is what the administrator actually allows.
#pragma once

#include <cstdint>

#include "util/error.h"

namespace holvo::util {

struct FileLimit {
  std::uint64_t soft = 0;  // after the raise
  std::uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard limit and returns both. On
// failure the limit is unchanged and the error says why; the program goes
// on with the limit it has.
Result<FileLimit> RaiseOpenFileLimit();

}  // namespace holvo::util
