// The text that a metrics scraper reads (the Prometheus text format,
// version 0.0.4): per family a HELP and a TYPE line, then its samples,
// one per line, with label values and help texts escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/buckets.h"
#include "metrics/metrics.h"

namespace holvo::metrics {

// The Content-Type of the text.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string, std::string>>;

class Exposition {
 public:
  // type: "counter", "gauge", "histogram" or "summary". Samples of the
  // family follow until the next one begins.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, const Labels& labels, std::uint64_t value);
  void Sample(std::string_view name, const Labels& labels, std::int64_t value);

  // A family of its own with one sample and no labels.
  void Counter(std::string_view name, std::string_view help, std::uint64_t value);
  void Gauge(std::string_view name, std::string_view help, std::int64_t value);

  // The _bucket, _sum and _count samples of one histogram of a family.
  void Histogram(std::string_view name, const Labels& labels, const BucketHistogram::Snapshot& h);
  // The quantiles of a decaying sample, and its _sum and _count over every
  // value, each multiplied by scale (1e-9 turns nanoseconds into seconds).
  void Summary(std::string_view name, const Labels& labels, const metrics::Histogram& h, double scale = 1);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void head(std::string_view name, const Labels& labels, const std::pair<std::string, std::string>* extra);
  std::string out_;
};

// A number as the format writes it: integers without a fraction, "+Inf",
// "-Inf" and "NaN" for the values without digits.
std::string FormatValue(double value);
// A label value with \, " and line feeds escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace holvo::metrics
