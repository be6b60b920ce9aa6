/*
 * Counts values into fixed buckets with relaxed atomics. Observe bumps one bucket and the sum;
 * Read turns the separate bucket counts into running totals.
 */
#include "metrics/buckets.h"

#include <algorithm>

namespace holvo::metrics {

BucketHistogram::BucketHistogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)), counts_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void BucketHistogram::Observe(double value) {
  // The first bound at or above the value; the unbounded bucket when none.
  auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  // With LatencyBounds, 0.003 and 0.005 both land at index 2 (bound 0.005), while 45 passes all 14
  // bounds and lands at index 14, the extra slot.
  counts_[static_cast<std::size_t>(at - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

BucketHistogram::Snapshot BucketHistogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.reserve(bounds_.size());
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // The total is built from the same loads as the running counts, so it can't fall below the last
  // of them.
  s.count = running + counts_[bounds_.size()].load(std::memory_order_relaxed);
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> LatencyBounds() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
}

}  // namespace holvo::metrics
