// Connection and traffic metrics: counters, gauges, meters (counts with
// moving rates), exponentially decaying histograms and timers. Every type is
// safe to use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace holvo::client {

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

// A histogram over an exponentially decaying sample (forward decay with a
// reservoir of `reservoirSize` values and decay factor `alpha`).
class Histogram {
 public:
  explicit Histogram(std::size_t reservoirSize = 1028, double alpha = 0.015);
  ~Histogram();
  void Update(std::int64_t v);
  std::int64_t Count() const;  // every value ever recorded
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

// A count of events with exponentially weighted moving average rates over
// one, five and fifteen minutes (ticked every five seconds) and the mean rate.
class Meter {
 public:
  Meter();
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
  void Update(std::chrono::nanoseconds d);
  void UpdateSince(std::chrono::steady_clock::time_point start);
  std::int64_t Count() const;
  double Mean() const;  // nanoseconds; 0 when nothing was recorded
  std::int64_t Min() const;
  std::int64_t Max() const;
  double Percentile(double p) const;
  double Rate1() const;

 private:
  Histogram histogram_;
  Meter meter_;
};

}  // namespace holvo::client
