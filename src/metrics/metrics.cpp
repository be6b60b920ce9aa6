#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace holvo::metrics {

namespace {

using Clock = std::chrono::steady_clock;

MetricsClock orSteady(MetricsClock clock) {
  if (clock) return clock;
  return [] { return Clock::now(); };
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void Counter::Inc(std::int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

std::int64_t Counter::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void Gauge::Update(std::int64_t v) {
  std::lock_guard lock(mu_);
  value_ = v;
}

std::int64_t Gauge::Value() const {
  std::lock_guard lock(mu_);
  return value_;
}

// Forward decay: a value recorded t seconds after the landmark t0 gets the
// priority exp(alpha * t) / u with u uniform in (0, 1]; the sample keeps the
// values of highest priority. Priorities grow without bound, so every hour
// the landmark moves to the present and every priority is scaled down by the
// same factor, which keeps their order.
struct Histogram::Impl {
  struct Item {
    double priority;
    std::int64_t value;
    bool operator>(const Item& o) const { return priority > o.priority; }
  };
  static constexpr auto kRescaleEvery = std::chrono::hours(1);

  Impl(std::size_t size, double a, MetricsClock c)
      : reservoirSize(size ? size : 1), alpha(a), clock(orSteady(std::move(c))), rng(std::random_device{}()) {
    t0 = clock();
    nextRescale = t0 + kRescaleEvery;
  }

  void rescaleIfDue(Clock::time_point now) {
    if (now < nextRescale) return;
    // One factor for all: the heap's order is unchanged.
    double factor = std::exp(-alpha * seconds(now - t0));
    for (auto& item : heap) item.priority *= factor;
    t0 = now;
    nextRescale = now + kRescaleEvery;
  }

  void update(std::int64_t v) {
    auto now = clock();
    std::lock_guard lock(mu);
    rescaleIfDue(now);
    ++count;
    sum += v;
    // 1 - [0, 1) is in (0, 1]: never a division by zero.
    double u = 1.0 - std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    Item item{std::exp(alpha * seconds(now - t0)) / u, v};
    if (heap.size() < reservoirSize) {
      heap.push_back(item);
      std::push_heap(heap.begin(), heap.end(), std::greater<>{});
    } else if (heap.front().priority < item.priority) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
      heap.back() = item;
      std::push_heap(heap.begin(), heap.end(), std::greater<>{});
    }
  }

  // A copy of the sample's values, sorted.
  std::vector<std::int64_t> values() const {
    std::vector<std::int64_t> out;
    {
      std::lock_guard lock(mu);
      out.reserve(heap.size());
      for (const auto& item : heap) out.push_back(item.value);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::size_t reservoirSize;
  const double alpha;
  const MetricsClock clock;
  mutable std::mutex mu;
  std::mt19937_64 rng;
  std::vector<Item> heap;  // a min-heap by priority: the first to go on top
  std::int64_t count = 0;
  std::int64_t sum = 0;
  Clock::time_point t0;
  Clock::time_point nextRescale;
};

Histogram::Histogram(std::size_t reservoirSize, double alpha, MetricsClock clock)
    : impl_(std::make_unique<Impl>(reservoirSize, alpha, std::move(clock))) {}

Histogram::~Histogram() = default;

void Histogram::Update(std::int64_t v) { impl_->update(v); }

std::int64_t Histogram::Count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->count;
}

std::int64_t Histogram::Sum() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sum;
}

std::size_t Histogram::SampleSize() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heap.size();
}

std::int64_t Histogram::Min() const {
  auto v = impl_->values();
  return v.empty() ? 0 : v.front();
}

std::int64_t Histogram::Max() const {
  auto v = impl_->values();
  return v.empty() ? 0 : v.back();
}

double Histogram::Mean() const {
  auto v = impl_->values();
  if (v.empty()) return 0;
  double sum = 0;
  for (auto x : v) sum += static_cast<double>(x);
  return sum / static_cast<double>(v.size());
}

double Histogram::StdDev() const {
  auto v = impl_->values();
  if (v.empty()) return 0;
  double n = static_cast<double>(v.size());
  double mean = 0;
  for (auto x : v) mean += static_cast<double>(x);
  mean /= n;
  double sq = 0;
  for (auto x : v) sq += (static_cast<double>(x) - mean) * (static_cast<double>(x) - mean);
  return std::sqrt(sq / n);  // of the sample as a population
}

// Linear interpolation between the two values around position p * (n + 1)
// of the sorted sample, clamped to its ends.
double Histogram::Percentile(double p) const {
  auto v = impl_->values();
  if (v.empty()) return 0;
  double n = static_cast<double>(v.size());
  double pos = p * (n + 1);
  if (pos < 1) return static_cast<double>(v.front());
  if (pos >= n) return static_cast<double>(v.back());
  auto i = static_cast<std::size_t>(pos);
  double lower = static_cast<double>(v[i - 1]);
  double upper = static_cast<double>(v[i]);
  return lower + (pos - std::floor(pos)) * (upper - lower);
}

// Rates are exponentially weighted moving averages of the events per tick.
// The meter ticks lazily: every mark and every read first runs the ticks
// that came due since the last one, the first with the events counted in
// its interval and the rest with none.
struct Meter::Impl {
  static constexpr auto kTick = std::chrono::seconds(5);

  struct Ewma {
    double alpha;
    double rate = 0;  // events per second
    bool started = false;

    explicit Ewma(double minutes) : alpha(1 - std::exp(-seconds(kTick) / 60.0 / minutes)) {}

    void tick(double instant) {
      if (started) {
        rate += alpha * (instant - rate);
      } else {
        rate = instant;
        started = true;
      }
    }
    // `ticks` empty intervals at once.
    void decay(std::int64_t ticks) {
      if (ticks > 0 && started) rate *= std::pow(1 - alpha, static_cast<double>(ticks));
    }
  };

  explicit Impl(MetricsClock c) : clock(orSteady(std::move(c))) {
    start = clock();
    lastTick = start;
  }

  void catchUp() {
    auto now = clock();
    if (now - lastTick < kTick) return;
    auto ticks = static_cast<std::int64_t>((now - lastTick) / kTick);
    double instant = static_cast<double>(uncounted) / seconds(kTick);
    uncounted = 0;
    for (auto* e : {&m1, &m5, &m15}) {
      e->tick(instant);
      e->decay(ticks - 1);
    }
    lastTick += ticks * kTick;
  }

  double rate(Ewma Impl::*which) {
    std::lock_guard lock(mu);
    catchUp();
    return (this->*which).rate;
  }

  const MetricsClock clock;
  std::mutex mu;
  std::int64_t count = 0;
  std::int64_t uncounted = 0;
  Clock::time_point start;
  Clock::time_point lastTick;
  Ewma m1{1}, m5{5}, m15{15};
};

Meter::Meter(MetricsClock clock) : impl_(std::make_unique<Impl>(std::move(clock))) {}

Meter::~Meter() = default;

void Meter::Mark(std::int64_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->catchUp();
  impl_->count += n;
  impl_->uncounted += n;
}

std::int64_t Meter::Count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->count;
}

double Meter::Rate1() const { return impl_->rate(&Impl::m1); }
double Meter::Rate5() const { return impl_->rate(&Impl::m5); }
double Meter::Rate15() const { return impl_->rate(&Impl::m15); }

double Meter::RateMean() const {
  std::lock_guard lock(impl_->mu);
  double elapsed = seconds(impl_->clock() - impl_->start);
  return elapsed > 0 ? static_cast<double>(impl_->count) / elapsed : 0;
}

Timer::Timer(MetricsClock clock) : clock_(orSteady(clock)), histogram_(1028, 0.015, clock), meter_(clock) {}

void Timer::Update(std::chrono::nanoseconds d) {
  histogram_.Update(d.count());
  meter_.Mark(1);
}

void Timer::UpdateSince(std::chrono::steady_clock::time_point start) {
  Update(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - start));
}

std::int64_t Timer::Count() const { return histogram_.Count(); }
std::int64_t Timer::Sum() const { return histogram_.Sum(); }
double Timer::Mean() const { return histogram_.Mean(); }
double Timer::StdDev() const { return histogram_.StdDev(); }
std::int64_t Timer::Min() const { return histogram_.Min(); }
std::int64_t Timer::Max() const { return histogram_.Max(); }
double Timer::Percentile(double p) const { return histogram_.Percentile(p); }
double Timer::Rate1() const { return meter_.Rate1(); }
double Timer::Rate5() const { return meter_.Rate5(); }
double Timer::Rate15() const { return meter_.Rate15(); }
double Timer::RateMean() const { return meter_.RateMean(); }

}  // namespace holvo::metrics
