// A histogram with fixed bucket bounds, the kind a scraper adds up across
// servers and over time: counts per upper bound, the count and the sum of
// every value observed. Unlike the decaying Histogram it forgets nothing.
// Lock-free: one atomic per bucket, so connection loops never wait on
// each other to record a value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace holvo::metrics {

class BucketHistogram {
 public:
  // upperBounds: increasing; a last bucket without bound takes the rest.
  explicit BucketHistogram(std::vector<double> upperBounds);

  void Observe(double value);
  void Observe(std::chrono::nanoseconds d) { Observe(std::chrono::duration<double>(d).count()); }

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // per bound: values at or below it
    std::uint64_t count = 0;                // every value: the unbounded bucket's cumulative count
    double sum = 0;
  };
  // Counts are consistent among themselves (count is their total); the
  // sum may miss a value that is being recorded at this moment.
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one per bound, and one beyond
  std::atomic<double> sum_{0};
};

// Bounds in seconds for latencies from a millisecond to half a minute.
std::vector<double> LatencyBounds();

}  // namespace holvo::metrics
