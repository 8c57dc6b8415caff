/*
 * Exercises the registry from registration to rendered text. Adding a family gives a handle,
 * WithLabels on it finds or creates the series for a set of label values, and the series takes the
 * updates. Render then merges the registered families with what the collectors supply and orders
 * them by name. Adding, resolving and rendering can fail and return results, so the tests check
 * the families before they dereference them.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace metrics {
namespace {

// A failed render is reported with its message and becomes an empty string, so the caller's
// comparison fails without dereferencing an error.
std::string render(const Registry& r) {
  auto text = r.Render();
  EXPECT_TRUE(text.ok()) << text.status().message();
  return text.ok() ? *text : "";
}

TEST(Registry, RendersFamiliesByNameAndSeriesByLabels) {
  Registry r;
  auto gauge = r.AddGauge("zeta", "Last registered, rendered last.");
  auto counter = r.AddCounter("alpha_total", "Requests.", {"route", "code"});
  auto hist = r.AddHistogram("mid_seconds", "Durations.", {}, {0.1, 1});
  ASSERT_TRUE(gauge.ok() && counter.ok() && hist.ok());

  (*(*counter)->WithLabels({"/b", "2xx"}))->Add(3);
  (*(*counter)->WithLabels({"/a", "5xx"}))->Inc();
  (*(*counter)->WithLabels({"/a", "2xx"}))->Inc();
  (*(*counter)->WithLabels({"/a", "2xx"}))->Inc();  // the same series again
  (*(*gauge)->WithLabels({}))->Set(-1.5);
  // The pointer to a series can be kept and used for many updates, which saves the lookup by
  // labels.
  Histogram* h = *(*hist)->WithLabels({});
  // 0.05 lies within both bounds and 2 beyond them, so the buckets read 1, 1 and 2 and the sum is
  // 2.05.
  h->Observe(0.05);
  h->Observe(2);
  r.AddCollector([](std::vector<MetricFamily>& out) {
    MetricFamily f;
    f.name = "beta";
    f.help = "From a collector.";
    f.labelNames = {"id"};
    f.samples = {{{"2"}, 7}, {{"1"}, 8}};  // kept in the collector's order
    out.push_back(std::move(f));
    return core::OkStatus();
  });

  EXPECT_EQ(render(r),
            "# HELP alpha_total Requests.\n"
            "# TYPE alpha_total counter\n"
            "alpha_total{route=\"/a\",code=\"2xx\"} 2\n"
            "alpha_total{route=\"/a\",code=\"5xx\"} 1\n"
            "alpha_total{route=\"/b\",code=\"2xx\"} 3\n"
            "# HELP beta From a collector.\n"
            "# TYPE beta gauge\n"
            "beta{id=\"2\"} 7\n"
            "beta{id=\"1\"} 8\n"
            "# HELP mid_seconds Durations.\n"
            "# TYPE mid_seconds histogram\n"
            "mid_seconds_bucket{le=\"0.1\"} 1\n"
            "mid_seconds_bucket{le=\"1\"} 1\n"
            "mid_seconds_bucket{le=\"+Inf\"} 2\n"
            "mid_seconds_sum 2.05\n"
            "mid_seconds_count 2\n"
            "# HELP zeta Last registered, rendered last.\n"
            "# TYPE zeta gauge\n"
            "zeta -1.5\n");
}

TEST(Registry, HistogramBucketsAreInclusiveAndCumulative) {
  Registry r;
  auto f = r.AddHistogram("h", "h", {"k"}, {1, 2, 5});
  ASSERT_TRUE(f.ok());
  Histogram* h = *(*f)->WithLabels({"v"});
  for (double v : {-1.0, 1.0, 1.0000001, 2.0, 4.0, 5.0, 6.0, double{INFINITY}}) h->Observe(v);

  // The snapshot is cumulative: bound 1 holds -1 and 1, bound 2 adds 1.0000001 and 2, bound 5 adds
  // 4 and 5, and +Inf adds 6 and infinity. That gives 2, 4, 6, 8.
  HistogramSample s = h->snapshot();
  // le is "less or equal": 1 counts in le="1", a hair above it only in le="2".
  EXPECT_EQ(s.counts, (std::vector<uint64_t>{2, 4, 6, 8}));
  EXPECT_EQ(s.sum, INFINITY);

  // Another label value is another series, so none of the eight observations above show up in it.
  Histogram* n = *(*f)->WithLabels({"nan"});
  n->Observe(NAN);  // counted, but in no finite bucket
  n->Observe(0.5);
  s = n->snapshot();
  // 0.5 is counted in every bucket and NaN only in the last, while the sum stays NaN from the
  // first NaN on.
  EXPECT_EQ(s.counts, (std::vector<uint64_t>{1, 1, 1, 2}));
  EXPECT_TRUE(std::isnan(s.sum));
}

TEST(Registry, RefusesInvalidFamiliesAndLabelCounts) {
  Registry r;
  ASSERT_TRUE(r.AddCounter("taken_total", "h", {"a"}).ok());
  // The calls all run while the table is being built; the loop below only looks at their results.
  struct Case {
    const char* what;
    core::Status got;
  } cases[] = {
      {"bad name", r.AddCounter("9lives", "h").status()},
      {"repeated name", r.AddGauge("taken_total", "h").status()},
      {"bad label", r.AddGauge("g", "h", {"a-b"}).status()},
      {"reserved label", r.AddGauge("g", "h", {"__x"}).status()},
      {"repeated label", r.AddGauge("g", "h", {"a", "a"}).status()},
      {"le on a histogram", r.AddHistogram("h1", "h", {"le"}, {1}).status()},
      {"bounds out of order", r.AddHistogram("h2", "h", {}, {1, 1}).status()},
      {"infinite bound", r.AddHistogram("h3", "h", {}, {1, INFINITY}).status()},
      {"NaN bound", r.AddHistogram("h4", "h", {}, {NAN}).status()},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.got.ok()) << c.what;
  // The name "g" is still free although three calls above used it: a refused family does not take
  // its name.
  EXPECT_TRUE(r.AddGauge("g", "h", {"le"}).ok());  // only histograms keep "le" to themselves

  auto taken = r.AddCounter("other_total", "h", {"a", "b"});
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE((*taken)->WithLabels({"x"}).ok());
  EXPECT_FALSE((*taken)->WithLabels({"x", "y", "z"}).ok());
  // No values at all is right only for a family without labels; this one has two.
  EXPECT_FALSE((*taken)->WithLabels(std::vector<std::string>{}).ok());
  EXPECT_TRUE((*taken)->WithLabels({"x", "y"}).ok());
}

TEST(Registry, CollectorsFailTheScrapeAndCannotRepeatAName) {
  Registry r;
  auto c = r.AddCounter("dup_total", "registered");
  ASSERT_TRUE(c.ok());
  (*(*c)->WithLabels({}))->Inc();
  r.AddCollector([](std::vector<MetricFamily>& out) {
    MetricFamily f;
    f.name = "dup_total";
    f.help = "from the collector";
    f.type = Type::kCounter;
    f.samples = {{{}, 99}};
    out.push_back(f);
    return core::OkStatus();
  });
  // The registered family wins: the collector's 99 and its help text are dropped, and the render
  // still succeeds.
  EXPECT_EQ(render(r), "# HELP dup_total registered\n# TYPE dup_total counter\ndup_total 1\n");

  // One failing collector fails the whole render, even though the registered counter is fine, and
  // its message arrives unchanged.
  r.AddCollector([](std::vector<MetricFamily>&) { return core::Errorf("store: closed"); });
  auto text = r.Render();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.status().message(), "store: closed");
}

TEST(Registry, ConcurrentUpdatesLoseNothing) {
  Registry r;
  auto cf = r.AddCounter("c_total", "h", {"k"});
  auto gf = r.AddGauge("g", "h");
  auto hf = r.AddHistogram("h", "h", {}, {0.5});
  ASSERT_TRUE(cf.ok() && gf.ok() && hf.ok());
  Gauge* g = *(*gf)->WithLabels({});
  Histogram* h = *(*hf)->WithLabels({});

  // More threads than shards, so that some share one and race on its sum.
  constexpr int kThreads = 24, kPerThread = 20000;
  // Each thread writes only its own slot, and the slots are read after the joins, so the vector
  // needs no lock.
  std::vector<Counter*> resolved(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread resolves the shared series itself while others update it.
      Counter* c = *(*cf)->WithLabels({"shared"});
      resolved[t] = c;
      for (int i = 0; i < kPerThread; ++i) {
        c->Inc();
        // Up, down and up again is a net gain of one per round, so the gauge ends at 24 * 20000 =
        // 480000, the same as the counter, if no update is lost.
        g->Inc();
        g->Dec();
        g->Add(1);
        h->Observe(t % 2 == 0 ? 0.25 : 1.0);
        // Renders twice per thread, at rounds 0 and 10000, to read the series while others change
        // them. The text is ignored because its numbers depend on timing.
        if (i % 10000 == 0) (void)r.Render();
      }
    });
  }
  for (auto& t : threads) t.join();

  // However the threads race to create the series, they must all end up with the same one.
  for (Counter* c : resolved) EXPECT_EQ(c, resolved[0]);
  EXPECT_EQ(resolved[0]->value(), uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(g->value(), double{kThreads} * kPerThread);
  HistogramSample s = h->snapshot();
  // Even threads observe 0.25, within the bound, and odd ones 1.0, beyond it: 12 * 20000 = 240000
  // in the first bucket and 480000 in +Inf.
  EXPECT_EQ(s.counts, (std::vector<uint64_t>{kThreads / 2 * kPerThread, kThreads * kPerThread}));
  // 0.25 and 1.0 are exact in binary, so the sum of 300000 does not depend on the order of
  // additions and can be compared exactly.
  EXPECT_EQ(s.sum, (0.25 + 1.0) * kThreads / 2 * kPerThread);
}

}  // namespace
}  // namespace metrics
