// GET /metrics and the counting of requests and heartbeats, through the
// service's own handler on a real store; and the handler of the
// metrics-only listener.
#include "api/metrics.h"

#include "metrics/registry.h"
#include "metrics/service.h"
#include "service_fixture.h"
#include "support/scrape.h"

namespace api {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Sends requests through a handler wired to a metrics registry and checks the numbers in the text
// that a scrape returns. Requests and heartbeats are counted as they are handled, while the mirror
// series come from a collector that reads the store. Both meet in the one registry, which the
// metrics-only handler is also given directly. Setup therefore has to create the metrics before it
// builds the handler that points to them.
class MetricsAPI : public ServiceTest {
 protected:
  // The base setup must come first, since the store and engine used below are its work.
  void SetUp() override {
    ServiceTest::SetUp();
    auto m = metrics::ServiceMetrics::Create(registry);
    ASSERT_TRUE(m.ok()) << m.status().message();
    serviceMetrics = std::move(m).value();
    // The collector reads the store when it is called, so mirrors that a test adds after setup
    // still appear in its scrape.
    registry.AddCollector(metrics::MirrorCollector([this] { return MirrorStatuses(*st); }));
    // Takes the place of the base fixture's handler. The options get a plain pointer, so ownership
    // of the metrics stays with the fixture.
    handler =
        New(*st, *engine, kToken, 30min, WebFiles{},
            api::Options{.github = nullptr, .webhookSecret = {}, .metrics = serviceMetrics.get()});
  }

  std::string scrape() {
    Response r = call("GET", "/metrics");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  }

  // A mirror row as a run would have left it.
  void mirror(const std::string& name, bool enabled, const std::string& lastError,
              std::optional<core::Time> lastOK, int64_t refs) {
    store::Mirror m;
    m.SourceURL = "https://example.org/o/" + name;
    m.Host = "example.org";
    m.Owner = "o";
    m.Repo = name;
    m.Name = name;
    m.IntervalSeconds = 3600;
    m.Enabled = enabled;
    m.LocalPath = dir.Sub("data/" + name + ".git");
    // The row has to exist before the status update below can store the outcome fields on it.
    ASSERT_TRUE(st->CreateMirror(m).ok());
    m.LastError = lastError;
    m.LastOKAt = lastOK;
    m.LastRefCount = refs;
    ASSERT_TRUE(st->UpdateMirror(m, store::MirrorColumns::kStatus).ok());
  }

  // Declared ahead of the metrics created on it, so it is destroyed after them.
  metrics::Registry registry;
  std::unique_ptr<metrics::ServiceMetrics> serviceMetrics;
};

INSTANTIATE_TEST_SUITE_P(, MetricsAPI, fake::Backends(), fake::BackendName());

// Each request is built by hand because some must go out without the token. The expected table
// then sums them by route and status class.
TEST_P(MetricsAPI, RequestsCountUnderTheirRoutePatternByStatusClass) {
  const struct {
    std::string method, target;
    bool token;
  } requests[] = {
      {"GET", "/api/v1/health", false},
      {"HEAD", "/api/v1/health", false},
      {"GET", "/api/v1/mirrors", true},
      {"GET", "/api/v1/mirrors", false},       // 401: counted under its route
      {"PATCH", "/api/v1/mirrors/abc", true},  // 400
      {"DELETE", "/api/v1/mirrors/7", true},   // 404
      {"GET", "/api/v1/mirrors/7", true},      // the console's 404
      {"GET", "/no/such/path", true},          // the console's 404
      {"PUT", "/api/v1/mirrors/7", true},      // the router's 405
      {"POST", "/no/such/path", true},         // the router's 405
      {"GET", "//api/v1/health", false},       // the router's redirect
  };
  for (const auto& r : requests) {
    Request req = NewRequest(
        r.method, r.target, {},
        r.token ? Headers{{"Authorization", std::string("Bearer ") + kToken}} : Headers{});
    Response resp;
    handler(req, resp);
  }
  const std::string text = scrape();
  // HEAD counts under the GET pattern, so health reaches 2. The two unmatched GETs, mirrors/7 and
  // /no/such/path, both fall to "GET /" and make 2 there. Answers the router gives itself have no
  // pattern and go to "other": two 405s as 4xx and one redirect as 3xx.
  const struct {
    std::string route, code;
    double count;
  } want[] = {
      {"GET /api/v1/health", "2xx", 2},
      {"GET /api/v1/mirrors", "2xx", 1},
      {"GET /api/v1/mirrors", "4xx", 1},
      {"PATCH /api/v1/mirrors/{id}", "4xx", 1},
      {"DELETE /api/v1/mirrors/{id}", "4xx", 1},
      {"GET /", "4xx", 2},
      {"other", "4xx", 2},
      {"other", "3xx", 1},
      {"other", "2xx", 0},
      {"POST /api/v1/heartbeat", "2xx", 0},  // every route from the start
  };
  for (const auto& w : want) {
    const std::string series =
        "ferncot_http_requests_total{route=\"" + w.route + "\",code=\"" + w.code + "\"}";
    // A missing series yields no value, which differs from 0, so the rows expecting 0 also prove
    // that the series is already present.
    EXPECT_EQ(fake::SampleValue(text, series), w.count) << series;
  }
  EXPECT_EQ(fake::SampleValue(
                text, "ferncot_http_request_duration_seconds_count{route=\"GET /api/v1/health\"}"),
            2);
  // The scrape being answered is counted once it has been.
  EXPECT_EQ(
      fake::SampleValue(text, "ferncot_http_requests_total{route=\"GET /metrics\",code=\"2xx\"}"),
      0);
  // Labels taken from raw paths would add a new series for every id or mistyped address requested.
  EXPECT_EQ(text.find("/no/such"), std::string::npos) << "a raw path became a label";
  EXPECT_EQ(text.find("mirrors/7"), std::string::npos) << "a raw path became a label";
}

TEST_P(MetricsAPI, ScrapeIsBehindTheTokenAndShowsMirrorsAndHeartbeats) {
  Request anonymous = NewRequest("GET", "/metrics");
  Response denied;
  handler(anonymous, denied);
  expectError(denied, 401, "unauthorized");

  // The expected times follow from this one: "broken" last succeeded 60 seconds earlier, at
  // 1699999940.
  const core::Time okAt{1700000000, 0, 0};
  // The ids 1 to 4 in the expected series follow the order of these four calls.
  mirror("linux", true, "", okAt, 1234);
  mirror("broken", true, "git: exit status 128", okAt.AddSeconds(-60), 7);
  mirror("paused", false, "git: exit status 128", std::nullopt, 0);  // disabled wins
  mirror("new", true, "", std::nullopt, 0);
  EXPECT_EQ(expect(call("POST", "/api/v1/heartbeat", R"({"device_id":"d1"})"), 200)["ok"], true);
  expectError(call("POST", "/api/v1/heartbeat", "{"), 400, "invalid json");  // not counted

  const std::string text = scrape();
  // "new" has neither an error nor a success and still counts as ok, which with "linux" makes 2.
  const std::pair<std::string, double> want[] = {
      {"ferncot_mirrors{state=\"ok\"}", 2},
      {"ferncot_mirrors{state=\"failing\"}", 1},
      {"ferncot_mirrors{state=\"disabled\"}", 1},
      {"ferncot_mirror_last_success_timestamp_seconds{id=\"1\",name=\"linux\"}", 1700000000},
      {"ferncot_mirror_last_success_timestamp_seconds{id=\"2\",name=\"broken\"}", 1699999940},
      {"ferncot_mirror_refs{id=\"1\",name=\"linux\"}", 1234},
      {"ferncot_mirror_refs{id=\"3\",name=\"paused\"}", 0},
      {"ferncot_heartbeats_total", 1},
      {"ferncot_sync_runs_in_progress", 0},
  };
  for (const auto& [series, value] : want) {
    EXPECT_EQ(fake::SampleValue(text, series), value) << series;
  }
  EXPECT_EQ(fake::SampleValue(text,
                              "ferncot_mirror_last_success_timestamp_seconds{id=\"4\","
                              "name=\"new\"}"),
            std::nullopt)
      << "a mirror that never succeeded has no time";
  // The value differs from run to run, so only its presence is checked.
  EXPECT_NE(fake::SampleValue(text, "process_start_time_seconds"), std::nullopt);
}

TEST_P(MetricsAPI, AStoreThatCannotBeReadFailsTheScrape) {
  // An unreadable store must fail the whole scrape with a 500; leaving out just the mirror series
  // would look like having no mirrors.
  ASSERT_TRUE(st->Close().ok());
  // The expected text is taken from the closed store itself, so the test holds for every backend's
  // wording.
  const std::string closed = st->ListMirrors().status().message();
  expectError(call("GET", "/metrics"), 500, "metrics: mirrors: " + closed);
}

TEST_P(MetricsAPI, TheMetricsOnlyHandlerServesNothingElseAndAsksForNoToken) {
  // Built from the registry alone: it is handed neither a token nor a store.
  Handler only = MetricsOnly(registry);
  // The path must match exactly, so "/metrics/" is a 404, while a wrong method on the right path
  // is a 405.
  const struct {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/metrics", 200}, {"HEAD", "/metrics", 200}, {"GET", "/api/v1/health", 404},
      {"GET", "/", 404},        {"GET", "/metrics/", 404}, {"POST", "/metrics", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = NewRequest(c.method, c.target);
    Response resp;
    only(req, resp);
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 200) {
      // The leading newline ties the match to the start of a line. HEAD passes this check too, so
      // at this level its response still holds the full body.
      EXPECT_NE(resp.body.find("\n# TYPE ferncot_heartbeats_total counter\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace api
