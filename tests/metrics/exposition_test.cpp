/*
 * Checks the exposition text exactly: how numbers are printed, how label values and help texts are
 * escaped, which lines a histogram turns into, and what is left out. Each family is built by hand,
 * without a registry, and handed to WriteFamily, which appends to a string the test owns. Metric
 * and label names are checked on their own at the end.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace metrics {
namespace {

// AppendValue adds to whatever the string holds, so each number gets a fresh one.
std::string value(double v) {
  std::string s;
  AppendValue(s, v);
  return s;
}

TEST(Exposition, NumbersAsPrometheusParsesThem) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {42, "42"},
      {-3, "-3"},
      {1e6, "1000000"},  // not "1e+06"
      {1700000000, "1700000000"},
      {9007199254740991.0, "9007199254740991"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "1e+20"},
      {1.5e-7, "1.5e-07"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value(c.in), c.want) << c.in;
    // The comparison is exact: 0.1 + 0.2 needs all 17 digits to come back as the same double. -0.0
    // passes as "0" because the two zeros compare equal. NaN has to stay out, as it is unequal
    // even to itself.
    if (std::isfinite(c.in)) {
      EXPECT_EQ(std::strtod(value(c.in).c_str(), nullptr), c.in) << "round trip of " << c.in;
    }
  }
}

TEST(Exposition, EscapesLabelValuesAndHelp) {
  std::string label;
  // Backslash, quote and newline are escaped; the tab and the UTF-8 bytes pass through unchanged.
  AppendLabelValue(label, "a\\b\"c\nd\te镜");
  EXPECT_EQ(label, "a\\\\b\\\"c\\nd\te镜");

  MetricFamily f;
  f.name = "m";
  f.help = "say \"hi\"\\\nbye";  // quotes stay as they are in help texts
  f.labelNames = {"name"};
  // The type is left at its default, which comes out as gauge.
  f.samples = {{{"x\"y"}, 1}};
  std::string out;
  WriteFamily(out, f);
  EXPECT_EQ(out,
            "# HELP m say \"hi\"\\\\\\nbye\n"
            "# TYPE m gauge\n"
            "m{name=\"x\\\"y\"} 1\n");
}

TEST(Exposition, HistogramLines) {
  MetricFamily f;
  f.name = "d_seconds";
  f.help = "h";
  f.type = Type::kHistogram;
  f.labelNames = {"route"};
  f.bounds = {0.5, 1};
  // The counts are cumulative already and are written as they stand: 1 and 3 for the two bounds,
  // then 4 for +Inf, which also serves as the _count line.
  f.histograms = {{{"/x"}, {1, 3, 4}, 3.25}};
  std::string out;
  WriteFamily(out, f);
  EXPECT_EQ(out,
            "# HELP d_seconds h\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{route=\"/x\",le=\"0.5\"} 1\n"
            "d_seconds_bucket{route=\"/x\",le=\"1\"} 3\n"
            "d_seconds_bucket{route=\"/x\",le=\"+Inf\"} 4\n"
            "d_seconds_sum{route=\"/x\"} 3.25\n"
            "d_seconds_count{route=\"/x\"} 4\n");
}

TEST(Exposition, EmptyFamiliesAndMisfitSeriesAreLeftOut) {
  MetricFamily f;
  f.name = "c_total";
  f.help = "h";
  f.type = Type::kCounter;
  f.labelNames = {"a", "b"};
  std::string out;
  WriteFamily(out, f);
  EXPECT_EQ(out, "");  // no series: no HELP or TYPE either

  // One label value for two label names does not fit, so only the second sample is written. The
  // string needs no clearing, since the call before added nothing to it.
  f.samples = {{{"only one"}, 1}, {{"1", "2"}, 5}};
  WriteFamily(out, f);
  EXPECT_EQ(out, "# HELP c_total h\n# TYPE c_total counter\nc_total{a=\"1\",b=\"2\"} 5\n");

  MetricFamily h;
  h.name = "h";
  h.type = Type::kHistogram;
  h.bounds = {1};
  h.histograms = {{{}, {1}, 1}};  // one count short of bounds + Inf
  out.clear();
  WriteFamily(out, h);
  // With its only series dropped, the family loses its header lines as well.
  EXPECT_EQ(out, "");
}

TEST(Exposition, Names) {
  for (const char* ok : {"a", "_x", "ferncot_sync_runs_total", "a:b", ":c", "A9"}) {
    EXPECT_TRUE(ValidMetricName(ok)) << ok;
  }
  for (const char* bad : {"", "9a", "a-b", "a b", "ä"}) EXPECT_FALSE(ValidMetricName(bad)) << bad;
  // "le" passes as a label name here; refusing it on histograms is left to the registry.
  for (const char* ok : {"route", "_x", "le", "a9"}) EXPECT_TRUE(ValidLabelName(ok)) << ok;
  // A colon is fine in a metric name but not in a label name.
  for (const char* bad : {"", "__name__", "a:b", "9", "a-b"}) {
    EXPECT_FALSE(ValidLabelName(bad)) << bad;
  }
}

}  // namespace
}  // namespace metrics
