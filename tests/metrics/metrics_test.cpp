#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace holvo::metrics {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  MetricsClock fn() {
    return [this] { return now; };
  }
};

TEST(Metrics, CounterAndGauge) {
  Counter c;
  c.Inc(100);
  c.Inc(2000);
  c.Inc(-1);
  EXPECT_EQ(c.Count(), 2099);
  Gauge g;
  EXPECT_EQ(g.Value(), 0);
  g.Update(7);
  g.Update(-3);
  EXPECT_EQ(g.Value(), -3);
}

TEST(Metrics, HistogramOfOneToHundred) {
  Histogram h;
  for (int i = 100; i >= 1; --i) h.Update(i);  // order does not matter
  EXPECT_EQ(h.Count(), 100);
  EXPECT_EQ(h.SampleSize(), 100u);
  EXPECT_EQ(h.Min(), 1);
  EXPECT_EQ(h.Max(), 100);
  EXPECT_DOUBLE_EQ(h.Mean(), 50.5);
  EXPECT_NEAR(h.StdDev(), std::sqrt((100.0 * 100.0 - 1) / 12), 1e-9);
  struct Case {
    double p, want;
  } cases[] = {{0.0, 1}, {0.005, 1}, {0.5, 50.5}, {0.75, 75.75}, {0.99, 99.99}, {0.999, 100}, {1.0, 100}};
  for (auto [p, want] : cases) EXPECT_NEAR(h.Percentile(p), want, 1e-9) << "p=" << p;
}

TEST(Metrics, EmptyHistogramAndTimerReadZero) {
  Histogram h;
  Timer t;
  EXPECT_EQ(h.Count(), 0);
  EXPECT_EQ(h.Min(), 0);
  EXPECT_EQ(h.Max(), 0);
  EXPECT_EQ(h.Mean(), 0);
  EXPECT_EQ(h.StdDev(), 0);
  EXPECT_EQ(h.Percentile(0.5), 0);
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.Mean(), 0);
}

TEST(Metrics, ReservoirKeepsItsSizeAndCountsEveryValue) {
  Histogram h(1028, 0.015);
  for (int i = 0; i < 5000; ++i) h.Update(i);
  EXPECT_EQ(h.Count(), 5000);
  EXPECT_EQ(h.SampleSize(), 1028u);
  EXPECT_GE(h.Min(), 0);
  EXPECT_LE(h.Max(), 4999);
}

TEST(Metrics, SampleFavoursRecentValues) {
  FakeClock clock;
  Histogram h(100, 0.015, clock.fn());
  for (int i = 0; i < 100; ++i) h.Update(1);
  clock.now += 15min;  // new values weigh e^13.5 times more
  for (int i = 0; i < 100; ++i) h.Update(2);
  EXPECT_EQ(h.Count(), 200);
  EXPECT_EQ(h.SampleSize(), 100u);
  EXPECT_GT(h.Mean(), 1.95);
}

TEST(Metrics, SampleRescalesSoThatDaysLaterNewValuesStillWin) {
  // Without the hourly rescale, priorities two days from the landmark are
  // infinite and a new value can no longer displace an old one.
  FakeClock clock;
  Histogram h(50, 0.015, clock.fn());
  for (int hour = 1; hour <= 48; ++hour) {
    clock.now += 1h;
    for (int i = 0; i < 50; ++i) h.Update(1);
  }
  clock.now += 1h;
  for (int i = 0; i < 50; ++i) h.Update(2);
  EXPECT_EQ(h.Min(), 2);
  EXPECT_EQ(h.Max(), 2);
}

TEST(Metrics, MeterRatesTickEveryFiveSeconds) {
  FakeClock clock;
  Meter m(clock.fn());
  m.Mark(30);
  m.Mark(30);
  EXPECT_EQ(m.Count(), 60);
  EXPECT_EQ(m.Rate1(), 0);  // no tick yet
  clock.now += 5s;
  // The first tick takes the interval's rate as it is: 60 events in 5 s.
  EXPECT_DOUBLE_EQ(m.Rate1(), 12);
  EXPECT_DOUBLE_EQ(m.Rate5(), 12);
  EXPECT_DOUBLE_EQ(m.Rate15(), 12);
  EXPECT_DOUBLE_EQ(m.RateMean(), 12);
  // A quiet minute is twelve empty ticks: each average decays by e^(-1/minutes).
  clock.now += 60s;
  EXPECT_NEAR(m.Rate1(), 12 * std::exp(-1.0), 1e-9);
  EXPECT_NEAR(m.Rate5(), 12 * std::exp(-1.0 / 5), 1e-9);
  EXPECT_NEAR(m.Rate15(), 12 * std::exp(-1.0 / 15), 1e-9);
  EXPECT_NEAR(m.RateMean(), 60.0 / 65, 1e-9);
  // Marks count in the interval they fall in; a part interval does not tick.
  m.Mark(10);
  clock.now += 4s;
  EXPECT_NEAR(m.Rate1(), 12 * std::exp(-1.0), 1e-9);
  clock.now += 1s;
  double a1 = 1 - std::exp(-5.0 / 60);
  EXPECT_NEAR(m.Rate1(), 12 * std::exp(-1.0) + a1 * (2 - 12 * std::exp(-1.0)), 1e-9);
}

TEST(Metrics, TimerRecordsNanosecondsAndMarksItsMeter) {
  FakeClock clock;
  Timer t(clock.fn());
  t.Update(2ms);
  t.Update(4ms);
  auto start = clock.now;
  clock.now += 6ms;
  t.UpdateSince(start);
  EXPECT_EQ(t.Count(), 3);
  EXPECT_DOUBLE_EQ(t.Mean(), 4'000'000);
  EXPECT_EQ(t.Min(), 2'000'000);
  EXPECT_EQ(t.Max(), 6'000'000);
  EXPECT_DOUBLE_EQ(t.Percentile(0.5), 4'000'000);
  clock.now += 5s;
  EXPECT_DOUBLE_EQ(t.Rate1(), 3.0 / 5);
}

TEST(Metrics, SafeFromSeveralThreads) {
  Histogram h(1028, 0.015);
  Meter m;
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        h.Update(i);
        m.Mark();
        c.Inc(1);
        (void)h.Mean();
        (void)m.Rate1();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(h.Count(), 8000);
  EXPECT_EQ(h.SampleSize(), 1028u);
  EXPECT_EQ(m.Count(), 8000);
  EXPECT_EQ(c.Count(), 8000);
}

}  // namespace
}  // namespace holvo::metrics
