/*
 * Hands out capture memory from one atomic counter, granting less than asked when little remains.
 */
#include "proto/capture_budget.h"

#include <algorithm>

namespace holvo::proto {

std::size_t CaptureBudget::Take(std::size_t n) {
  std::size_t have = available_.load(std::memory_order_relaxed);
  for (;;) {
    std::size_t granted = std::min(have, n);
    if (granted == 0) return 0;
    // A failed exchange reloads have, so the grant is worked out again and the counter never wraps
    // below zero.
    if (available_.compare_exchange_weak(have, have - granted, std::memory_order_relaxed)) return granted;
  }
}

CaptureBudget& SharedCaptureBudget() {
  static auto* budget = new CaptureBudget();  // outlives every connection loop
  return *budget;
}

}  // namespace holvo::proto
