// The Prometheus text exposition format, version 0.0.4: the snapshot of
// metric families a scrape renders, and the writer of their text.
//
// Numbers are written so that Prometheus' parser (Go's ParseFloat) reads
// back the same value: whole numbers below 2^53 as integers, other finite
// values in the shortest form that round-trips, and "+Inf", "-Inf", "NaN".
// Label values escape backslash, double quote and newline; help texts escape
// backslash and newline, as the format asks.
//
// Everything here is a plain value or a pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// The Content-Type of a rendered scrape.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { kCounter, kGauge, kHistogram };

// One counter or gauge series: label values in the order of the family's
// label names.
struct Sample {
  std::vector<std::string> labels;
  double value = 0;
};

// One histogram series. counts holds the cumulative count of each bucket of
// the family's bounds, then of +Inf (which is also the series' count).
struct HistogramSample {
  std::vector<std::string> labels;
  std::vector<uint64_t> counts;
  double sum = 0;
};

// One family as it is at the moment of a scrape.
struct MetricFamily {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  std::vector<std::string> labelNames;
  std::vector<double> bounds;               // histograms: finite upper bounds, ascending
  std::vector<Sample> samples;              // counters and gauges
  std::vector<HistogramSample> histograms;  // histograms
};

// Appends a family's HELP and TYPE lines and its series. A family without
// series writes nothing (the format has no empty family); a series whose
// label or bucket count does not fit the family is left out.
void WriteFamily(std::string& out, const MetricFamily& family);

// Appends v as the format writes numbers.
void AppendValue(std::string& out, double v);

// Appends a label value with its escapes (without the quotes).
void AppendLabelValue(std::string& out, std::string_view v);

// Whether a name may stand as a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or a
// label name ([a-zA-Z_][a-zA-Z0-9_]*, not starting with "__", which
// Prometheus keeps for itself).
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace metrics
