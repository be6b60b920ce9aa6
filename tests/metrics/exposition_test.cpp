/*
 * Checks the Prometheus text form that Exposition builds up call by call, and the number
 * formatting, bucket histogram and decaying sample that feed it. Whole texts are compared where
 * the output is exact, and fragments where floating point may add digits.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace holvo::metrics {
namespace {

TEST(ExpositionTest, FamiliesSamplesAndEscapes) {
  Exposition out;
  out.Family("x_total", "counter", "Help with \\ and\na line feed");
  // Label values escape the quote, the backslash and the line feed. Labels keep the order given,
  // and an empty list, as in the next call, prints no braces.
  out.Sample("x_total", {{"path", "a\"b\\c\nd"}, {"code", "200"}}, std::uint64_t{3});
  out.Sample("x_total", {}, std::int64_t{-2});
  out.Gauge("y", "A gauge", 7);
  out.Sample("z", {}, 0.25);
  EXPECT_EQ(out.Text(),
            "# HELP x_total Help with \\\\ and\\na line feed\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"a\\\"b\\\\c\\nd\",code=\"200\"} 3\n"
            "x_total -2\n"
            "# HELP y A gauge\n"
            "# TYPE y gauge\n"
            "y 7\n"
            "z 0.25\n");
}

TEST(ExpositionTest, ValuesWithoutDigits) {
  EXPECT_EQ(FormatValue(1), "1");
  EXPECT_EQ(FormatValue(0.001), "0.001");
  EXPECT_EQ(FormatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatValue(std::nan("")), "NaN");
}

// Buckets are cumulative, a value on a bound falls in that bound's bucket,
// and the unbounded bucket holds every value.
TEST(ExpositionTest, HistogramBucketsAreCumulative) {
  BucketHistogram h({0.1, 1});
  // 0.05 and 0.1 fall under the bound 0.1, which makes 2; 0.5 brings the bound 1 to 3; 3.0 is
  // above both and shows only in the count of 4.
  for (double v : {0.05, 0.1, 0.5, 3.0}) h.Observe(v);
  BucketHistogram::Snapshot s = h.Read();
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(s.count, 4u);
  EXPECT_DOUBLE_EQ(s.sum, 3.65);

  Exposition out;
  out.Histogram("t_seconds", {{"kind", "a"}}, s);
  EXPECT_EQ(out.Text(),
            "t_seconds_bucket{kind=\"a\",le=\"0.1\"} 2\n"
            "t_seconds_bucket{kind=\"a\",le=\"1\"} 3\n"
            "t_seconds_bucket{kind=\"a\",le=\"+Inf\"} 4\n"
            "t_seconds_sum{kind=\"a\"} 3.65\n"
            "t_seconds_count{kind=\"a\"} 4\n");
}

TEST(ExpositionTest, SummaryOfADecayingSample) {
  // Without values a quantile is NaN, while sum and count are a plain 0.
  Histogram empty;
  Exposition none;
  none.Summary("d", {}, empty);
  EXPECT_EQ(none.Text(),
            "d{quantile=\"0.5\"} NaN\nd{quantile=\"0.75\"} NaN\nd{quantile=\"0.95\"} NaN\n"
            "d{quantile=\"0.99\"} NaN\nd_sum 0\nd_count 0\n");

  Timer timer;
  for (int ms : {10, 20, 30}) timer.Update(std::chrono::milliseconds(ms));
  Exposition out;
  // The timer keeps nanoseconds and the factor 1e-9 turns them into seconds: the median of
  // 20,000,000 prints as 0.02. The count is not scaled.
  out.Summary("d_seconds", {}, timer.Durations(), 1e-9);
  EXPECT_NE(out.Text().find("d_seconds{quantile=\"0.5\"} 0.02\n"), std::string::npos) << out.Text();
  // No line feed in this pattern, so a sum with trailing digits from rounding still matches.
  EXPECT_NE(out.Text().find("d_seconds_sum 0.06"), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("d_seconds_count 3\n"), std::string::npos) << out.Text();
}

}  // namespace
}  // namespace holvo::metrics
