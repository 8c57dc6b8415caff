/*
 * Sets up the service's own metrics and turns mirror states into families. Create registers the
 * families and keeps pointers to them or to their single series; ForRoute and SyncFinished then
 * work through those pointers, so Create must have succeeded first. The registry owns what they
 * point to and must outlive their use. Mirror figures are not stored here: MirrorCollector reads
 * them anew at each render and passes them to collectMirrors.
 */
#include "metrics/service.h"

#include "metrics/process.h"

namespace metrics {

namespace {

// Sync runs last from under a second (nothing new upstream) to the 30-minute
// limit of a run.
const std::vector<double> kSyncBuckets = {0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1200, 1800};

// The position is also the index in RouteMetrics::codes_, so a change of order here moves the
// counters there.
constexpr std::array<std::string_view, 4> kCodeClasses = {"2xx", "3xx", "4xx", "5xx"};

}  // namespace

// Works once per registry: a second call fails on the first name, which is already registered.
// After an error, the families added up to that point stay in the registry.
core::Result<std::unique_ptr<ServiceMetrics>> ServiceMetrics::Create(Registry& r) {
  std::unique_ptr<ServiceMetrics> m(new ServiceMetrics(r));

  auto runs = r.AddCounter(
      "ferncot_sync_runs_total",
      "Ended sync runs by outcome (ok, the kind of the error, sync_locked or stopped).",
      {"outcome"});
  if (!runs.ok()) return runs.status();
  m->syncRuns_ = *runs;
  // Present from the start, so that rates over it exist before the first run.
  if (auto ok = m->syncRuns_->WithLabels({"ok"}); !ok.ok()) return ok.status();

  auto duration = r.AddHistogram("ferncot_sync_duration_seconds",
                                 "Duration of finished sync runs in seconds.", {}, kSyncBuckets);
  if (!duration.ok()) return duration.status();
  // A family without label names has one series, found by the empty list. Resolving it here spares
  // later updates the lookup and makes it appear with zeros before the first observation.
  auto durationSeries = (*duration)->WithLabels({});
  if (!durationSeries.ok()) return durationSeries.status();
  m->syncDuration_ = *durationSeries;

  // Adds a gauge without labels and resolves its one series, passing on the error of either step.
  auto gauge = [&r](const char* name, const char* help) -> core::Result<Gauge*> {
    auto f = r.AddGauge(name, help);
    if (!f.ok()) return f.status();
    return (*f)->WithLabels({});
  };
  auto inProgress =
      gauge("ferncot_sync_runs_in_progress", "Sync runs holding their mirror's lock.");
  if (!inProgress.ok()) return inProgress.status();
  m->syncInProgress_ = *inProgress;
  auto waiting = gauge("ferncot_sync_runs_waiting", "Sync runs waiting for their mirror's lock.");
  if (!waiting.ok()) return waiting.status();
  m->syncWaiting_ = *waiting;

  auto requests =
      r.AddCounter("ferncot_http_requests_total",
                   "HTTP requests by route pattern and status class.", {"route", "code"});
  if (!requests.ok()) return requests.status();
  // The family is kept instead of a series because the route values are not known until ForRoute
  // is called.
  m->httpRequests_ = *requests;
  auto requestDuration = r.AddHistogram("ferncot_http_request_duration_seconds",
                                        "Duration of HTTP requests in seconds by route pattern.",
                                        {"route"}, DefaultBuckets());
  if (!requestDuration.ok()) return requestDuration.status();
  m->httpDuration_ = *requestDuration;

  auto heartbeats = r.AddCounter("ferncot_heartbeats_total", "Device heartbeats accepted.");
  if (!heartbeats.ok()) return heartbeats.status();
  auto heartbeatSeries = (*heartbeats)->WithLabels({});
  if (!heartbeatSeries.ok()) return heartbeatSeries.status();
  m->heartbeats_ = *heartbeatSeries;

  // Comes after the last step that can fail, so a Create that returns an error has added no
  // collector.
  r.AddCollector(ProcessCollector());
  return m;
}

// Resolves the series of a route in advance, so that counting a request needs neither lock nor
// lookup. A repeated call with the same pattern yields the same series. Each distinct pattern adds
// four counters and a histogram that stay as long as the registry, so pass the route's pattern,
// not a request's path.
core::Result<RouteMetrics> ServiceMetrics::ForRoute(std::string_view pattern) {
  RouteMetrics rm;
  for (size_t i = 0; i < kCodeClasses.size(); ++i) {
    // The values follow the order of the label names given in Create: route, then code.
    auto c = httpRequests_->WithLabels({pattern, kCodeClasses[i]});
    if (!c.ok()) return c.status();
    rm.codes_[i] = *c;
  }
  auto h = httpDuration_->WithLabels({pattern});
  if (!h.ok()) return h.status();
  rm.duration_ = *h;
  return rm;
}

void ServiceMetrics::SyncFinished(std::string_view outcome, std::optional<double> seconds) {
  // Looks the series up on each call, under the family's lock, and creates it for a new outcome.
  // Outcomes should come from a small fixed set, since their series are not removed.
  if (auto c = syncRuns_->WithLabels({outcome}); c.ok()) (*c)->Inc();
  // A run without a duration is counted but leaves the histogram untouched.
  if (seconds) syncDuration_->Observe(*seconds);
}

void collectMirrors(const std::vector<MirrorStatus>& mirrors, std::vector<MetricFamily>& out) {
  MetricFamily byState;
  byState.name = "ferncot_mirrors";
  byState.help = "Mirrors by state (ok, failing, disabled).";
  byState.type = Type::kGauge;
  byState.labelNames = {"state"};
  // Starts at zero, so all three states are reported even when no mirror is in them.
  std::array<int64_t, 3> counts{};

  MetricFamily lastOK;
  lastOK.name = "ferncot_mirror_last_success_timestamp_seconds";
  lastOK.help = "Time of a mirror's last successful sync run, in seconds since the epoch.";
  lastOK.type = Type::kGauge;
  lastOK.labelNames = {"id", "name"};

  MetricFamily refs;
  refs.name = "ferncot_mirror_refs";
  refs.help = "Branches and tags of a mirror at its last fetch.";
  refs.type = Type::kGauge;
  refs.labelNames = {"id", "name"};
  refs.samples.reserve(mirrors.size());

  for (const auto& m : mirrors) {
    // The state's numeric value is the index: 0 ok, 1 failing, 2 disabled, as the samples below
    // read them. A further state needs a larger array and a sample of its own. Two ok mirrors and
    // a disabled one give 2, 0 and 1.
    ++counts[static_cast<size_t>(m.state)];
    std::vector<std::string> labels = {std::to_string(m.id), m.name};
    // A mirror that has not yet succeeded gets no sample, as a zero would read as a success in
    // 1970. The labels are copied here because the next line moves them away.
    if (m.lastSuccess) lastOK.samples.push_back(Sample{labels, *m.lastSuccess});
    refs.samples.push_back(Sample{std::move(labels), static_cast<double>(m.refs)});
  }
  byState.samples = {
      Sample{{"ok"}, static_cast<double>(counts[0])},
      Sample{{"failing"}, static_cast<double>(counts[1])},
      Sample{{"disabled"}, static_cast<double>(counts[2])},
  };
  out.push_back(std::move(byState));
  // May hold no samples, in which case WriteFamily prints nothing for it.
  out.push_back(std::move(lastOK));
  out.push_back(std::move(refs));
}

// read runs during each Render, outside the registry's lock, and whatever it refers to must live
// as long as the collector. Unlike the process collector, an error here fails the whole render.
Collector MirrorCollector(std::function<core::Result<std::vector<MirrorStatus>>()> read) {
  return [read = std::move(read)](std::vector<MetricFamily>& out) -> core::Status {
    auto mirrors = read();
    if (!mirrors.ok()) return mirrors.status().Wrap("metrics: mirrors");
    collectMirrors(*mirrors, out);
    return core::OkStatus();
  };
}

}  // namespace metrics
