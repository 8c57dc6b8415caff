// The metrics of the service itself: sync runs, HTTP requests, heartbeats
// (updated where they happen), the mirrors (read from the store at each
// scrape) and the process.
//
// ServiceMetrics registers every family once at start-up; the series of the
// request path are resolved per route by ForRoute, so that a request costs
// two relaxed atomic increments and one atomic add. Thread-safety: all
// operations may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "metrics/registry.h"

namespace metrics {

// The pre-resolved series of one route pattern.
class RouteMetrics {
 public:
  // Counts a finished request under its status class ("2xx" ... "5xx") and
  // its duration. Other statuses (a 1xx, none at all) are not counted.
  void Observe(int status, double seconds) const {
    int cls = status / 100 - 2;
    if (cls < 0 || cls >= static_cast<int>(codes_.size())) return;
    codes_[cls]->Inc();
    duration_->Observe(seconds);
  }

 private:
  friend class ServiceMetrics;
  std::array<Counter*, 4> codes_{};
  Histogram* duration_ = nullptr;
};

class ServiceMetrics {
 public:
  // Registers the service's families and the process collector in r, which
  // must outlive the result.
  static core::Result<std::unique_ptr<ServiceMetrics>> Create(Registry& r);

  // The series of one route, labelled with its pattern ("/api/v1/mirrors/{id}").
  core::Result<RouteMetrics> ForRoute(std::string_view pattern);

  // An ended sync run: outcome "ok", the kind of its error event
  // ("fetch_failed", ...), "sync_locked" or "stopped"; and how long it held
  // its mirror's lock, for the runs that got to an end of their own (none
  // for "sync_locked" and "stopped", which would only show the lock wait or
  // a cut-off run).
  void SyncFinished(std::string_view outcome, std::optional<double> seconds);

  // The registry the families are in, for rendering a scrape.
  const Registry& registry() const { return *registry_; }

  Gauge& syncInProgress() { return *syncInProgress_; }
  Gauge& syncWaiting() { return *syncWaiting_; }
  Counter& heartbeats() { return *heartbeats_; }

 private:
  explicit ServiceMetrics(const Registry& r) : registry_(&r) {}

  const Registry* registry_;
  CounterFamily* syncRuns_ = nullptr;
  Histogram* syncDuration_ = nullptr;
  Gauge* syncInProgress_ = nullptr;
  Gauge* syncWaiting_ = nullptr;
  CounterFamily* httpRequests_ = nullptr;
  HistogramFamily* httpDuration_ = nullptr;
  Counter* heartbeats_ = nullptr;
};

enum class MirrorState { kOk, kFailing, kDisabled };

// What the scrape needs of one mirror.
struct MirrorStatus {
  int64_t id = 0;
  std::string name;
  MirrorState state = MirrorState::kOk;
  std::optional<double> lastSuccess;  // seconds since the epoch; none before the first
  int64_t refs = 0;                   // branches and tags at the last fetch
};

// Appends ferncot_mirrors{state} (every state, also when zero) and, per
// mirror in the given order, ferncot_mirror_last_success_timestamp_seconds
// (only for mirrors that have succeeded once) and ferncot_mirror_refs.
void collectMirrors(const std::vector<MirrorStatus>& mirrors, std::vector<MetricFamily>& out);

// collectMirrors on what read gives at each scrape; an error of read fails
// the scrape.
Collector MirrorCollector(std::function<core::Result<std::vector<MirrorStatus>>()> read);

}  // namespace metrics
