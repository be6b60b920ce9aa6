// The memory that bodies being captured may hold, all connections
// together. Each body keeps at most kMaxCapturedBody bytes; without a
// total, a few hundred concurrent uploads would each keep that much at
// once. A body that finds the budget spent is proxied whole and kept only
// as far as it got, marked cut as a body past the per-body cap is.
#pragma once

#include <atomic>
#include <cstddef>

namespace holvo::proto {

inline constexpr std::size_t kCaptureBudget = 256 * 1024 * 1024;

class CaptureBudget {
 public:
  explicit CaptureBudget(std::size_t total = kCaptureBudget) : available_(total) {}
  CaptureBudget(const CaptureBudget&) = delete;
  CaptureBudget& operator=(const CaptureBudget&) = delete;

  // Takes up to n bytes and returns how many were granted (0 when spent).
  std::size_t Take(std::size_t n);
  void Give(std::size_t n) { available_.fetch_add(n, std::memory_order_relaxed); }
  std::size_t Available() const { return available_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> available_;
};

// The budget every captured connection of the process shares.
CaptureBudget& SharedCaptureBudget();

}  // namespace holvo::proto
