/*
 * Checks the metrics the service reports about its mirrors, sync runs and HTTP routes. Mirror
 * figures are read afresh through a collector, so a failed read fails the scrape; the others live
 * in a ServiceMetrics object, which registers its families in a registry and is updated as things
 * happen. The last test fills one registry with all of them and lets promtool judge the text,
 * where it is installed.
 */
#include "metrics/service.h"

#include <gtest/gtest.h>

#include "support/git_fixtures.h"
#include "support/scrape.h"

namespace metrics {
namespace {

// One mirror for each case: a plain one, a name that needs escaping, one that never succeeded and
// one switched off. Id 10 comes last in the expected text too; sorting ids as text would put it
// before 2.
std::vector<MirrorStatus> sampleMirrors() {
  return {
      {1, "linux", MirrorState::kOk, 1700000000.5, 1234},
      {2, "odd \"name\" \\ with\nnewline", MirrorState::kFailing, 1690000000, 7},
      {3, "never", MirrorState::kFailing, std::nullopt, 0},
      {10, "off", MirrorState::kDisabled, std::nullopt, 3},
  };
}

TEST(ServiceMetrics, MirrorsByStateAndPerMirror) {
  std::vector<MetricFamily> out;
  // Mirrors 3 and 10 have no last success and get no timestamp line, since a 0 would read as a
  // success in 1970. They still have their refs line, with 0 and 3.
  collectMirrors(sampleMirrors(), out);
  std::string text;
  for (const auto& f : out) WriteFamily(text, f);
  EXPECT_EQ(text,
            "# HELP ferncot_mirrors Mirrors by state (ok, failing, disabled).\n"
            "# TYPE ferncot_mirrors gauge\n"
            "ferncot_mirrors{state=\"ok\"} 1\n"
            "ferncot_mirrors{state=\"failing\"} 2\n"
            "ferncot_mirrors{state=\"disabled\"} 1\n"
            "# HELP ferncot_mirror_last_success_timestamp_seconds Time of a mirror's last "
            "successful sync run, in seconds since the epoch.\n"
            "# TYPE ferncot_mirror_last_success_timestamp_seconds gauge\n"
            "ferncot_mirror_last_success_timestamp_seconds{id=\"1\",name=\"linux\"} "
            "1700000000.5\n"
            "ferncot_mirror_last_success_timestamp_seconds{id=\"2\",name=\"odd \\\"name\\\" "
            "\\\\ with\\nnewline\"} 1690000000\n"
            "# HELP ferncot_mirror_refs Branches and tags of a mirror at its last fetch.\n"
            "# TYPE ferncot_mirror_refs gauge\n"
            "ferncot_mirror_refs{id=\"1\",name=\"linux\"} 1234\n"
            "ferncot_mirror_refs{id=\"2\",name=\"odd \\\"name\\\" \\\\ with\\nnewline\"} 7\n"
            "ferncot_mirror_refs{id=\"3\",name=\"never\"} 0\n"
            "ferncot_mirror_refs{id=\"10\",name=\"off\"} 3\n");

  out.clear();
  collectMirrors({}, out);  // no mirror: the states still show, as zeros
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].samples.size(), 3u);
  // The per-mirror families are handed over without samples, and WriteFamily writes nothing for
  // such a family.
  EXPECT_TRUE(out[1].samples.empty() && out[2].samples.empty());
}

TEST(ServiceMetrics, RoutesCountByStatusClass) {
  Registry r;
  auto m = ServiceMetrics::Create(r);
  ASSERT_TRUE(m.ok()) << m.status().message();
  auto health = (*m)->ForRoute("/api/v1/health");
  auto mirror = (*m)->ForRoute("/api/v1/mirrors/{id}");
  ASSERT_TRUE(health.ok() && mirror.ok());
  // By class this makes two 2xx, one 3xx, two 4xx and two 5xx. 101, 0 and 600 belong to none of
  // these classes and are left out of the durations as well, hence a count of 7 for ten calls.
  for (int status : {200, 204, 301, 404, 401, 500, 503, 101, 0, 600}) {
    mirror->Observe(status, 0.002);
  }
  // 0.3 seconds is above the 0.25 bound and within 0.5, so those two buckets must read 0 and 1.
  health->Observe(200, 0.3);
  auto text = r.Render();
  ASSERT_TRUE(text.ok());
  // The health route has only answered 200, yet its 5xx line is there with 0: the series of a
  // route exist before their first request.
  for (const char* line : {
           "ferncot_http_requests_total{route=\"/api/v1/mirrors/{id}\",code=\"2xx\"} 2\n",
           "ferncot_http_requests_total{route=\"/api/v1/mirrors/{id}\",code=\"3xx\"} 1\n",
           "ferncot_http_requests_total{route=\"/api/v1/mirrors/{id}\",code=\"4xx\"} 2\n",
           "ferncot_http_requests_total{route=\"/api/v1/mirrors/{id}\",code=\"5xx\"} 2\n",
           "ferncot_http_requests_total{route=\"/api/v1/health\",code=\"5xx\"} 0\n",
           "ferncot_http_request_duration_seconds_count{route=\"/api/v1/mirrors/{id}\"} 7\n",
           "ferncot_http_request_duration_seconds_bucket{route=\"/api/v1/health\",le=\"0.25\"} "
           "0\n",
           "ferncot_http_request_duration_seconds_bucket{route=\"/api/v1/health\",le=\"0.5\"} "
           "1\n",
       }) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
}

TEST(ServiceMetrics, RefusesASecondSetInOneRegistry) {
  Registry r;
  ASSERT_TRUE(ServiceMetrics::Create(r).ok());
  auto again = ServiceMetrics::Create(r);
  ASSERT_FALSE(again.ok());
  // A name can be registered only once per registry, so the second Create fails and passes on the
  // registry's message with the name it stopped at.
  EXPECT_EQ(again.status().message(), "metric ferncot_sync_runs_total already registered");
}

TEST(ServiceMetrics, MirrorReadErrorFailsTheScrape) {
  Registry r;
  r.AddCollector(MirrorCollector(
      []() -> core::Result<std::vector<MirrorStatus>> { return core::Errorf("database locked"); }));
  auto text = r.Render();
  ASSERT_FALSE(text.ok());
  // The collector puts its own prefix before the reader's message, so a failed scrape tells which
  // part failed.
  EXPECT_EQ(text.status().message(), "metrics: mirrors: database locked");
}

TEST(ServiceMetrics, EveryFamilyPassesPromtool) {
  if (!fake::OnPath("promtool")) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/deps.sh test)";
  }
  Registry r;
  auto m = ServiceMetrics::Create(r);
  ASSERT_TRUE(m.ok()) << m.status().message();
  r.AddCollector(MirrorCollector([] { return core::Result(sampleMirrors()); }));
  auto route = (*m)->ForRoute("/api/v1/mirrors/{id}/sync");
  ASSERT_TRUE(route.ok());
  // Families without series are not written at all, so the labelled ones need an update before
  // their TYPE lines can be expected.
  route->Observe(202, 0.004);
  (*m)->SyncFinished("ok", 3.5);
  (*m)->SyncFinished("fetch_failed", 40);
  (*m)->syncInProgress().Inc();
  (*m)->syncWaiting().Set(2);
  (*m)->heartbeats().Inc();

  auto text = r.Render();
  ASSERT_TRUE(text.ok()) << text.status().message();
  // The process_ families are in the list although the test adds no collector for them:
  // ServiceMetrics::Create brings them along.
  for (const char* family :
       {"ferncot_sync_runs_total", "ferncot_sync_duration_seconds", "ferncot_sync_runs_in_progress",
        "ferncot_sync_runs_waiting", "ferncot_mirrors",
        "ferncot_mirror_last_success_timestamp_seconds", "ferncot_mirror_refs",
        "ferncot_http_requests_total", "ferncot_http_request_duration_seconds",
        "ferncot_heartbeats_total", "process_resident_memory_bytes", "process_open_fds",
        "process_start_time_seconds", "process_cpu_seconds_total", "process_max_fds",
        "process_virtual_memory_bytes"}) {
    // The newline in front and the blank behind make the whole name match, not just the start of a
    // longer one. A TYPE line has its HELP line before it, so the newline is there even for the
    // first family.
    EXPECT_NE(text->find(std::string("\n# TYPE ") + family + " "), std::string::npos) << family;
  }
  EXPECT_NE(text->find("ferncot_sync_runs_total{outcome=\"fetch_failed\"} 1\n"), std::string::npos);
  // Both runs, of 3.5 and 40 seconds, fall within the bound of 60.
  EXPECT_NE(text->find("ferncot_sync_duration_seconds_bucket{le=\"60\"} 2\n"), std::string::npos);

  // promtool reads the metrics from its standard input, so the rendered text is passed along as
  // the command's input.
  fake::CommandResult res = fake::RunCommand({"promtool", "check", "metrics"}, {}, *text);
  EXPECT_EQ(res.status, 0) << res.out << res.err << "\n" << *text;
  // Any output counts as a failure as well, so that promtool's remarks on naming or help texts do
  // not go unnoticed.
  EXPECT_EQ(res.out + res.err, "");
}

}  // namespace
}  // namespace metrics
