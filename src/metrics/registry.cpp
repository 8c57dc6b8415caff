/*
 * Keeps the live metric values and renders them together with what collectors supply. A registry
 * owns its families and a family its series, created by find on first use. Updates go to atomics
 * without a lock, while collect copies the values into the plain structs that WriteFamily prints.
 * Render holds the registry's lock while each collect takes its family's lock, so code holding a
 * family's lock must not call into the registry.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <set>

namespace metrics {

namespace detail {

// The first 16 threads to ask get shards of their own and the 17th shares shard 0 again. Relaxed
// order is enough, as the number guards no other data.
size_t assignShard() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kShards;
}

}  // namespace detail

// The shards are read one after another, so an Add running meanwhile may or may not be included.
uint64_t Counter::value() const {
  uint64_t total = 0;
  for (const auto& c : cells_) total += c.v[0].load(std::memory_order_relaxed);
  return total;
}

namespace {

constexpr size_t kSlotsPerLine = std::size(detail::Line{}.v);

}  // namespace

// A shard needs a slot for the sum, one per bound and one for +Inf, rounded up to whole lines so
// that no two shards share one. With 8 slots per line, 11 bounds need 13 slots, and (13 + 7) / 8
// gives 2 lines. The trailing parentheses zero the slots, and zero bits read as the double 0.0.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds),
      linesPerShard_((bounds.size() + 2 + kSlotsPerLine - 1) / kSlotsPerLine),
      lines_(new detail::Line[detail::kShards * linesPerShard_]()) {}

void Histogram::Observe(double v) {
  // The index past the last bound is the +Inf bucket. NaN must skip the search: every comparison
  // with it is false, so lower_bound would return the first bucket.
  size_t b = bounds_.size();
  if (!std::isnan(v)) {
    // With bounds 0.5 and 1, the value 0.5 goes to bucket 0, 0.7 to bucket 1 and 3 to bucket 2,
    // which is +Inf.
    b = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  }
  const size_t s = detail::shard();
  slot(s, 1 + b).fetch_add(1, std::memory_order_relaxed);
  // Only threads that share this shard can race here, so the loop rarely
  // goes round twice.
  std::atomic<uint64_t>& sum = slot(s, 0);
  // The slot holds the bits of a double, so fetch_add would add bit patterns, not values. When the
  // exchange fails it loads the current bits into old, and the next round adds v to those.
  uint64_t old = sum.load(std::memory_order_relaxed);
  while (!sum.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                    std::memory_order_relaxed)) {
  }
}

HistogramSample Histogram::snapshot() const {
  HistogramSample h;
  h.counts.assign(bounds_.size() + 1, 0);
  for (size_t s = 0; s < detail::kShards; ++s) {
    h.sum += std::bit_cast<double>(slot(s, 0).load(std::memory_order_relaxed));
    for (size_t b = 0; b <= bounds_.size(); ++b) {
      h.counts[b] += slot(s, 1 + b).load(std::memory_order_relaxed);
    }
  }
  // Runs only after all shards are added up: bucket counts 2, 3, 1 become 2, 5, 6.
  for (size_t b = 1; b < h.counts.size(); ++b) h.counts[b] += h.counts[b - 1];
  return h;
}

// Copies only const members, which is why collect can call it before taking the family's lock.
MetricFamily FamilyBase::header(Type type) const {
  MetricFamily f;
  f.name = name_;
  f.help = help_;
  f.type = type;
  f.labelNames = labelNames_;
  return f;
}

template <typename S>
S* Family<S>::find(std::vector<std::string> key) {
  // Lookup and insertion share one lock, so two threads asking for the same new labels get the
  // same series.
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  if (it != series_.end()) return it->second.get();
  std::unique_ptr<S> s;
  if constexpr (std::is_same_v<S, Histogram>) {
    // The histogram keeps a reference to bounds_. That member is declared before series_ and so is
    // destroyed after it.
    s = std::make_unique<Histogram>(bounds_);
  } else {
    s = std::make_unique<S>();
  }
  // Taken before the unique_ptr moves into the map; the object itself stays where it is, so the
  // pointer remains valid.
  S* p = s.get();
  series_.emplace(std::move(key), std::move(s));
  return p;
}

template <typename S>
core::Result<S*> Family<S>::WithLabels(std::initializer_list<std::string_view> values) {
  // The key length must match here, since WriteFamily leaves out a series whose label count
  // differs from the family's.
  if (values.size() != labelNames_.size()) {
    return core::Errorf("metric " + name_ + ": " + std::to_string(labelNames_.size()) +
                        " label values wanted, got " + std::to_string(values.size()));
  }
  return find(std::vector<std::string>(values.begin(), values.end()));
}

template <typename S>
core::Result<S*> Family<S>::WithLabels(const std::vector<std::string>& values) {
  if (values.size() != labelNames_.size()) {
    return core::Errorf("metric " + name_ + ": " + std::to_string(labelNames_.size()) +
                        " label values wanted, got " + std::to_string(values.size()));
  }
  return find(values);
}

template <typename S>
MetricFamily Family<S>::collect() const {
  MetricFamily f;
  if constexpr (std::is_same_v<S, Histogram>) {
    f = header(Type::kHistogram);
    f.bounds = bounds_;
  } else {
    f = header(std::is_same_v<S, Counter> ? Type::kCounter : Type::kGauge);
  }
  // Holds off new series during the walk, but not updates to existing ones, which do not take this
  // lock.
  std::lock_guard lock(mu_);
  for (const auto& [labels, s] : series_) {
    if constexpr (std::is_same_v<S, Histogram>) {
      HistogramSample h = s->snapshot();
      h.labels = labels;
      f.histograms.push_back(std::move(h));
    } else {
      f.samples.push_back(Sample{labels, static_cast<double>(s->value())});
    }
  }
  return f;
}

// The template bodies are in this file and the header declares these instances extern, so another
// series type needs a line here too.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// Reads families_, so the caller must hold mu_. The Add functions keep the lock until the family
// is stored, so two threads cannot both register one name.
core::Status Registry::checkNew(const std::string& name, const std::vector<std::string>& labelNames,
                                bool histogram) const {
  if (!ValidMetricName(name)) return core::Errorf("invalid metric name \"" + name + "\"");
  std::set<std::string_view> seen;
  for (const auto& l : labelNames) {
    // appendSeries adds its own le label to bucket lines, and a second one would clash with it.
    if (!ValidLabelName(l) || (histogram && l == "le")) {
      return core::Errorf("metric " + name + ": invalid label name \"" + l + "\"");
    }
    if (!seen.insert(l).second) {
      return core::Errorf("metric " + name + ": label \"" + l + "\" repeated");
    }
  }
  for (const auto& f : families_) {
    if (f->name() == name) return core::Errorf("metric " + name + " already registered");
  }
  return core::OkStatus();
}

core::Result<CounterFamily*> Registry::AddCounter(std::string name, std::string help,
                                                  std::vector<std::string> labelNames) {
  std::lock_guard lock(mu_);
  if (auto st = checkNew(name, labelNames, false); !st.ok()) return st;
  // The constructor is private with Registry as a friend, so make_unique could not call it.
  std::unique_ptr<CounterFamily> f(
      new CounterFamily(std::move(name), std::move(help), std::move(labelNames)));
  auto* p = f.get();
  families_.push_back(std::move(f));
  return p;
}

core::Result<GaugeFamily*> Registry::AddGauge(std::string name, std::string help,
                                              std::vector<std::string> labelNames) {
  std::lock_guard lock(mu_);
  if (auto st = checkNew(name, labelNames, false); !st.ok()) return st;
  std::unique_ptr<GaugeFamily> f(
      new GaugeFamily(std::move(name), std::move(help), std::move(labelNames)));
  auto* p = f.get();
  families_.push_back(std::move(f));
  return p;
}

core::Result<HistogramFamily*> Registry::AddHistogram(std::string name, std::string help,
                                                      std::vector<std::string> labelNames,
                                                      std::vector<double> bounds) {
  std::lock_guard lock(mu_);
  if (auto st = checkNew(name, labelNames, true); !st.ok()) return st;
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Observe's binary search needs sorted bounds, and +Inf already has its own slot. An empty
    // list passes and leaves just the +Inf bucket.
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      return core::Errorf("metric " + name + ": bounds must be finite and strictly ascending");
    }
  }
  std::unique_ptr<HistogramFamily> f(new HistogramFamily(std::move(name), std::move(help),
                                                         std::move(labelNames), std::move(bounds)));
  auto* p = f.get();
  families_.push_back(std::move(f));
  return p;
}

void Registry::AddCollector(Collector c) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(c));
}

core::Result<std::string> Registry::Render() const {
  std::vector<MetricFamily> all;
  std::vector<Collector> collectors;
  {
    std::lock_guard lock(mu_);
    all.reserve(families_.size());
    for (const auto& f : families_) all.push_back(f->collect());
    // Copied so that the collectors can run after the lock is released.
    collectors = collectors_;
  }
  // Collectors may do I/O: they run without the registry's lock.
  for (const auto& c : collectors) {
    std::vector<MetricFamily> more;
    // The first error ends the render, and the caller gets no partial text.
    if (auto st = c(more); !st.ok()) return st;
    std::move(more.begin(), more.end(), std::back_inserter(all));
  }
  // A stable sort keeps the first of two families of one name in front.
  std::stable_sort(all.begin(), all.end(),
                   [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  std::string out;
  const std::string* last = nullptr;
  for (const auto& f : all) {
    // Sorting has put equal names side by side, so comparing with the previous one finds repeats.
    // Registered families entered the list before collected ones and therefore win. The pointer
    // stays valid because the list no longer changes.
    if (last != nullptr && *last == f.name) continue;
    WriteFamily(out, f);
    last = &f.name;
  }
  return out;
}

std::vector<double> DefaultBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

}  // namespace metrics
