/*
 * Builds the scraper's text by appending to one string, out_. Family writes the header lines; the
 * sample writers go through head for the name and labels, then add the value and a line feed.
 * Counter and Gauge write their own header, but Histogram and Summary don't, so Family must be
 * called before them, once for however many label sets follow.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <cmath>

namespace holvo::metrics {

namespace {

// HELP texts escape only \ and line feeds; label values also ".
std::string escape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input character is handled once, so the backslashes added here are never escaped again.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

std::string EscapeLabelValue(std::string_view value) { return escape(value, true); }

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape(help, false), name, type);
}

// Leaves the line open: the caller must append a space, the value and a line feed. Label names go
// out as given; only values are escaped.
void Exposition::head(std::string_view name, const Labels& labels,
                      const std::pair<std::string, std::string>* extra) {
  out_ += name;
  // Without labels the braces are left out altogether.
  if (labels.empty() && !extra) return;
  out_ += '{';
  bool first = true;
  auto add = [&](const std::pair<std::string, std::string>& label) {
    if (!first) out_ += ',';
    first = false;
    out_ += label.first;
    out_ += "=\"";
    out_ += EscapeLabelValue(label.second);
    out_ += '"';
  };
  for (const auto& label : labels) add(label);
  if (extra) add(*extra);
  out_ += '}';
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
  head(name, labels, nullptr);
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, const Labels& labels, std::uint64_t value) {
  head(name, labels, nullptr);
  out_ += fmt::format(" {}\n", value);
}

void Exposition::Sample(std::string_view name, const Labels& labels, std::int64_t value) {
  head(name, labels, nullptr);
  out_ += fmt::format(" {}\n", value);
}

void Exposition::Counter(std::string_view name, std::string_view help, std::uint64_t value) {
  Family(name, "counter", help);
  Sample(name, {}, value);
}

void Exposition::Gauge(std::string_view name, std::string_view help, std::int64_t value) {
  Family(name, "gauge", help);
  Sample(name, {}, value);
}

void Exposition::Histogram(std::string_view name, const Labels& labels, const BucketHistogram::Snapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  // The counts are already cumulative and go out unchanged: 0.5, 2 and 9 under bounds 1 and 2.5
  // give 1, 2 and then 3 for +Inf.
  for (std::size_t i = 0; i < h.bounds.size(); ++i) {
    std::pair<std::string, std::string> le{"le", FormatValue(h.bounds[i])};
    head(bucket, labels, &le);
    out_ += fmt::format(" {}\n", h.cumulative[i]);
  }
  std::pair<std::string, std::string> inf{"le", "+Inf"};
  head(bucket, labels, &inf);
  // The same h.count is written again as _count below, so the two agree.
  out_ += fmt::format(" {}\n", h.count);
  Sample(std::string(name) + "_sum", labels, h.sum);
  Sample(std::string(name) + "_count", labels, h.count);
}

void Exposition::Summary(std::string_view name, const Labels& labels, const metrics::Histogram& h,
                         double scale) {
  // Each Percentile call copies and sorts the sample anew, so values recorded meanwhile may show
  // in later quantiles only. With scale 1e-9, 250000000 is written as 0.25.
  for (double q : {0.5, 0.75, 0.95, 0.99}) {
    std::pair<std::string, std::string> quantile{"quantile", FormatValue(q)};
    head(name, labels, &quantile);
    out_ += ' ';
    // An empty sample has no quantiles.
    out_ += h.SampleSize() == 0 ? std::string("NaN") : FormatValue(h.Percentile(q) * scale);
    out_ += '\n';
  }
  Sample(std::string(name) + "_sum", labels, static_cast<double>(h.Sum()) * scale);
  // A number of events has no unit, so scale isn't applied here.
  Sample(std::string(name) + "_count", labels, static_cast<std::int64_t>(h.Count()));
}

}  // namespace holvo::metrics
