// Connection and traffic metrics: counters, gauges, meters (counts with
// moving rates), exponentially decaying histograms and timers. Every type is
// safe to use from several threads. None starts a thread or a timer: meters
// catch up on their rate ticks whenever they are marked or read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace holvo::metrics {

// Where histograms and meters take the time from. Empty means the steady
// clock; tests hand in a clock of their own so that hours pass at once.
using MetricsClock = std::function<std::chrono::steady_clock::time_point()>;

class Counter {
 public:
  void Inc(std::int64_t n);
  std::int64_t Count() const;

 private:
  mutable std::mutex mu_;
  std::int64_t count_ = 0;
};

class Gauge {
 public:
  void Update(std::int64_t v);
  std::int64_t Value() const;

 private:
  mutable std::mutex mu_;
  std::int64_t value_ = 0;
};

// A histogram over an exponentially decaying sample: forward-decay priority
// sampling that keeps `reservoirSize` values and favours recent ones by the
// decay factor `alpha` (per second), rescaled every hour so that priorities
// stay finite.
class Histogram {
 public:
  explicit Histogram(std::size_t reservoirSize = 1028, double alpha = 0.015, MetricsClock clock = {});
  ~Histogram();
  void Update(std::int64_t v);
  std::int64_t Count() const;  // every value ever recorded
  std::int64_t Sum() const;    // of every value ever recorded
  std::size_t SampleSize() const;
  // Statistics of the current sample; 0 when it is empty.
  std::int64_t Min() const;
  std::int64_t Max() const;
  double Mean() const;
  double StdDev() const;
  double Percentile(double p) const;  // p in [0, 1]

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A count of events with exponentially weighted moving average rates (per
// second) over one, five and fifteen minutes, ticked every five seconds, and
// the mean rate since the meter was made.
class Meter {
 public:
  explicit Meter(MetricsClock clock = {});
  ~Meter();
  void Mark(std::int64_t n = 1);
  std::int64_t Count() const;
  double Rate1() const;
  double Rate5() const;
  double Rate15() const;
  double RateMean() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A meter of events and a histogram of their durations in nanoseconds.
class Timer {
 public:
  explicit Timer(MetricsClock clock = {});
  void Update(std::chrono::nanoseconds d);
  void UpdateSince(std::chrono::steady_clock::time_point start);
  std::int64_t Count() const;
  std::int64_t Sum() const;  // nanoseconds, of every duration recorded
  double Mean() const;       // nanoseconds; 0 when nothing was recorded
  double StdDev() const;
  std::int64_t Min() const;
  std::int64_t Max() const;
  double Percentile(double p) const;
  double Rate1() const;
  double Rate5() const;
  double Rate15() const;
  double RateMean() const;
  // The durations themselves, in nanoseconds.
  const Histogram& Durations() const { return histogram_; }

 private:
  MetricsClock clock_;
  Histogram histogram_;
  Meter meter_;
};

}  // namespace holvo::metrics
