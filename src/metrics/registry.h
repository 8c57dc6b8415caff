// Counters, gauges and histograms with fixed label names, and the registry
// that renders them with the values of its collectors.
//
// The hot path is a series resolved once (Family::WithLabels, at start-up or
// when a label set first appears) and then updated with relaxed atomics on
// the calling thread's shard: no lock, no allocation, no lookup. A series lives as long as its
// family, and a family as long as its registry, so a resolved pointer may be kept.
//
// Thread-safety: series may be updated from any thread; WithLabels, the
// Add* operations of the registry and Render may be called from any thread
// at any time. Render reads each atomic once; a histogram's count is the sum
// of its buckets, so it always equals its +Inf bucket, while its sum may be
// one concurrent observation ahead or behind.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "metrics/exposition.h"

namespace metrics {

inline constexpr size_t kCacheLine = 64;

namespace detail {

// Counters and histograms keep one cell per shard, each on cache lines of
// its own, and a thread always updates the same shard: threads counting the
// same route (every I/O thread serves the health route) then do not fight
// over one cache line. Render adds the shards up. The price is memory (a
// counter takes 1 KiB), which is why series of many objects, such as one per
// mirror, come from collectors instead.
inline constexpr size_t kShards = 16;

size_t assignShard();

// This thread's shard, handed out round robin on first use.
inline size_t shard() {
  thread_local const size_t s = assignShard();
  return s;
}

struct alignas(kCacheLine) Line {
  std::atomic<uint64_t> v[kCacheLine / sizeof(std::atomic<uint64_t>)];
};

}  // namespace detail

class Counter {
 public:
  void Inc() { Add(1); }
  void Add(uint64_t n) { cells_[detail::shard()].v[0].fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const;

 private:
  detail::Line cells_[detail::kShards] = {};
};

// Not sharded: a gauge is set as a whole, and the service's gauges change
// with sync runs, not with requests.
class alignas(kCacheLine) Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  // bounds: finite, strictly ascending upper bounds; they must outlive the
  // histogram (the family owns them).
  explicit Histogram(const std::vector<double>& bounds);

  // Counts v in the first bucket whose bound is >= v (NaN and values above
  // every bound only in +Inf) and adds it to the sum.
  void Observe(double v);

  // Cumulative counts per bound, then +Inf; and the sum.
  HistogramSample snapshot() const;

 private:
  // Slot i of a shard: 0 holds the bits of its sum, 1 + b the count of
  // bucket b (not cumulative).
  std::atomic<uint64_t>& slot(size_t shard, size_t i) const {
    constexpr size_t kPerLine = std::size(detail::Line{}.v);
    return lines_[shard * linesPerShard_ + i / kPerLine].v[i % kPerLine];
  }

  const std::vector<double>& bounds_;
  const size_t linesPerShard_;
  std::unique_ptr<detail::Line[]> lines_;
};

class Registry;

// The common part of a family, for the registry.
class FamilyBase {
 public:
  virtual ~FamilyBase() = default;
  const std::string& name() const { return name_; }
  virtual MetricFamily collect() const = 0;

 protected:
  FamilyBase(std::string name, std::string help, std::vector<std::string> labelNames)
      : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}
  MetricFamily header(Type type) const;

  const std::string name_, help_;
  const std::vector<std::string> labelNames_;
};

// All series of one metric name, one per set of label values.
template <typename S>
class Family : public FamilyBase {
 public:
  // The series of these label values (in the order of the label names),
  // created on first use. Fails only when the number of values is wrong.
  core::Result<S*> WithLabels(std::initializer_list<std::string_view> values);
  core::Result<S*> WithLabels(const std::vector<std::string>& values);

  MetricFamily collect() const override;

 private:
  friend class Registry;
  Family(std::string name, std::string help, std::vector<std::string> labelNames,
         std::vector<double> bounds = {})
      : FamilyBase(std::move(name), std::move(help), std::move(labelNames)),
        bounds_(std::move(bounds)) {}
  S* find(std::vector<std::string> key);

  const std::vector<double> bounds_;  // histograms only
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<S>> series_;  // guarded by mu_
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// Adds families read elsewhere at the moment of a scrape (a store, /proc). A
// collector may fail; the scrape then fails with its error.
using Collector = std::function<core::Status(std::vector<MetricFamily>& out)>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // New families. They fail on an invalid or already registered name, an
  // invalid or repeated label name and, for histograms, a label "le" or
  // bounds that are not finite and strictly ascending.
  core::Result<CounterFamily*> AddCounter(std::string name, std::string help,
                                          std::vector<std::string> labelNames = {});
  core::Result<GaugeFamily*> AddGauge(std::string name, std::string help,
                                      std::vector<std::string> labelNames = {});
  core::Result<HistogramFamily*> AddHistogram(std::string name, std::string help,
                                              std::vector<std::string> labelNames,
                                              std::vector<double> bounds);

  // Collectors run at each scrape in the order they were added.
  void AddCollector(Collector c);

  // Every family in the text format, ordered by name; series of registered
  // families by their label values, a collector's in the order it gives.
  // A family name that a collector repeats is rendered once, from the
  // registered family or the earlier collector.
  core::Result<std::string> Render() const;

 private:
  core::Status checkNew(const std::string& name, const std::vector<std::string>& labelNames,
                        bool histogram) const;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_;  // guarded by mu_
  std::vector<Collector> collectors_;                  // guarded by mu_
};

// The bounds Prometheus' client libraries use by default, for request
// latencies in seconds.
std::vector<double> DefaultBuckets();

extern template class Family<Counter>;
extern template class Family<Gauge>;
extern template class Family<Histogram>;

}  // namespace metrics
