// The service's metrics from outside: /metrics on the main listener with
// the token and on the metrics-only listener without it, checked by
// promtool, and scraped by a real Prometheus server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "process.h"
#include "support/git_fixtures.h"
#include "support/scrape.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;

// Each test gets its own database file and data directory under dir, so counters start from
// nothing and no state passes between tests. The token here must stay the one that heartbeat() and
// the Prometheus scrape config send.
std::map<std::string, std::string> baseEnv(const TempDir& dir, int port) {
  return {{"FERNCOT_DB", dir.path() + "/ferncot.db"},
          {"FERNCOT_DATA_DIR", dir.path() + "/data"},
          {"FERNCOT_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"FERNCOT_AUTH_TOKEN", "t0ken"}};
}

// An ASSERT in a helper leaves only the helper: a refused heartbeat marks the test as failed, but
// the test goes on and its count checks then fail too.
void heartbeat(int port) {
  HttpAnswer a = HttpCall(port, "POST", "/api/v1/heartbeat", "t0ken", R"({"device_id":"d1"})");
  ASSERT_EQ(a.status, 200) << a.body;
}

// Posts one heartbeat, then reads its counter through both listeners. The order of calls matters,
// because the request counter read through the second listener depends on what went through the
// first.
TEST(Metrics, WithTheTokenOnTheMainListenerAndWithoutOnTheirOwn) {
  TempDir dir;
  const int port = FreePort();
  const int metricsPort = FreePort();
  auto env = baseEnv(dir, port);
  const std::string metricsAddr = "127.0.0.1:" + std::to_string(metricsPort);
  env["FERNCOT_METRICS_ADDR"] = metricsAddr;
  ServiceProcess p(dir.path(), env);
  // WaitForLine searches everything logged since the start, so the order of these two waits does
  // not depend on the order in which the service logs the lines.
  ASSERT_TRUE(p.WaitForLine("ferncot: metrics listening on " + metricsAddr, 30s));
  ASSERT_TRUE(p.WaitForLine("ferncot: listening on", 30s));
  heartbeat(port);

  HttpAnswer withToken = HttpCall(port, "GET", "/metrics", "t0ken");
  EXPECT_EQ(withToken.status, 200);
  EXPECT_EQ(fake::SampleValue(withToken.body, "ferncot_heartbeats_total"), 1);
  EXPECT_EQ(HttpCall(port, "GET", "/metrics", "wrong").status, 401);

  HttpAnswer open = HttpCall(metricsPort, "GET", "/metrics", "");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(fake::SampleValue(open.body, "ferncot_heartbeats_total"), 1);
  // Two calls reached /metrics on the main listener: the one with the right token was answered
  // 200, the other 401. Only the first falls under code 2xx, hence 1.
  EXPECT_EQ(fake::SampleValue(open.body,
                              "ferncot_http_requests_total{route=\"GET "
                              "/metrics\",code=\"2xx\"}"),
            1)
      << "the scrape through the main listener";
  // The metrics-only listener knows no API route: even a heartbeat with the right token gets 404,
  // not 401 or 200.
  EXPECT_EQ(HttpCall(metricsPort, "GET", "/api/v1/health", "").status, 404);
  EXPECT_EQ(HttpCall(metricsPort, "POST", "/api/v1/heartbeat", "t0ken", "{}").status, 404);

  if (fake::OnPath("promtool")) {
    fake::CommandResult res = fake::RunCommand({"promtool", "check", "metrics"}, {}, open.body);
    EXPECT_EQ(res.status, 0) << res.out << res.err << "\n" << open.body;
    // promtool can print remarks on names and help texts, so the output has to be empty as well as
    // the status 0.
    EXPECT_EQ(res.out + res.err, "");
  } else {
    ADD_FAILURE() << "promtool is not installed (Debian package prometheus; scripts/deps.sh test)";
  }

  p.Signal(SIGTERM);
  auto st = p.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  // HttpCall retries a refused connection for ten seconds before it gives status 0, so this check
  // takes that long when the port is closed as expected.
  EXPECT_EQ(HttpCall(metricsPort, "GET", "/metrics", "").status, 0) << "still listening";
}

TEST(Metrics, AMetricsAddressThatCannotBeBoundEndsWithStatus1) {
  // Declared first and kept to the end of the test, so the port stays taken for as long as the
  // service tries to bind it.
  HeldPort held;
  ASSERT_TRUE(held.ok());
  const std::string inUse = held.address();

  TempDir dir;
  auto env = baseEnv(dir, FreePort());
  env["FERNCOT_METRICS_ADDR"] = inUse;
  ServiceProcess p(dir.path(), env);
  auto st = p.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  // Wait has joined the output reader by the time it returns a status, so these are all the lines
  // and the last one is final.
  auto lines = p.Lines();
  ASSERT_FALSE(lines.empty());
  // The first 20 characters of the line are left out of the comparison; the rest must match to the
  // letter. substr throws if the line is shorter than that.
  EXPECT_EQ(lines.back().substr(20),
            "ferncot: http: listen tcp " + inUse + ": bind: address already in use");
  for (const auto& l : lines) EXPECT_EQ(l.find("metrics listening"), std::string::npos) << l;
}

// A child process with its output in a file, ended (SIGTERM, then SIGKILL)
// when dropped, and killed with the test if the test dies first.
class Child {
 public:
  // argv is taken by value because execv wants mutable char pointers; they point into these
  // strings, which live until the constructor ends. execv does no path search, so argv[0] must be
  // a full path. If it cannot be run, the child ends with 127.
  Child(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // O_TRUNC empties the log at each start, so a retry on the same file does not find the
      // message of the attempt before.
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    kill(pid_, SIGTERM);
    // 1000 polls 10 ms apart give the child about ten seconds to end on SIGTERM.
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // waitpid gives 0 only while the child is alive. The call that finds it ended also reaps it, and
  // later calls get -1, so the answer stays false.
  bool Running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Prometheus on a port of its own (not a server the machine may run on
// :9090), scraping the main listener with the token as its scrape config
// carries it; the heartbeat's count comes back through its query API.
TEST(Metrics, APrometheusServerScrapesTheServiceWithTheToken) {
  const std::string prometheus = "/usr/bin/prometheus";
  if (access(prometheus.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no " << prometheus << " (Debian package prometheus; scripts/deps.sh test)";
  }
  TempDir dir;
  const int port = FreePort();
  ServiceProcess p(dir.path(), baseEnv(dir, port));
  ASSERT_TRUE(p.WaitForLine("ferncot: listening on", 30s));
  // Both heartbeats name the same device and are posted before Prometheus starts, so its first
  // scrape already finds 2: the counter counts posts, not devices.
  heartbeat(port);
  heartbeat(port);

  TempDir promDir;
  std::ofstream(promDir.path() + "/prometheus.yml") << "global:\n"
                                                       "  scrape_interval: 1s\n"
                                                       "scrape_configs:\n"
                                                       "  - job_name: ferncot\n"
                                                       "    authorization:\n"
                                                       "      credentials: t0ken\n"
                                                       "    static_configs:\n"
                                                       "      - targets: ['127.0.0.1:"
                                                    << port << "']\n";
  // Its port was free a moment ago; another process can take it before
  // Prometheus binds it, so a start that lost the port is tried again.
  const std::string promLog = promDir.path() + "/prometheus.log";
  int promPort = 0;
  // Declared after promDir and the service, so Prometheus is ended first, before its data
  // directory is removed and its target goes away.
  std::unique_ptr<Child> prom;
  for (int attempt = 0; attempt < 3; attempt++) {
    promPort = FreePort();
    prom = std::make_unique<Child>(
        std::vector<std::string>{prometheus, "--config.file=" + promDir.path() + "/prometheus.yml",
                                 "--storage.tsdb.path=" + promDir.path() + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
        promLog);
    // Any HTTP answer ends this wait, also one that says "not ready yet"; the query loop below
    // copes with that. Most of the waiting happens inside HttpCall, which itself retries a refused
    // connection.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         prom->Running() && std::chrono::steady_clock::now() < end &&
         HttpCall(promPort, "GET", "/-/ready", "").status == 0;) {
      std::this_thread::sleep_for(100ms);
    }
    // Only a server that ended and logged the lost port gets another attempt. One that ended for
    // another reason would do so again, and its log is printed by the last check.
    if (prom->Running() || readFile(promLog).find("address already in use") == std::string::npos) {
      break;
    }
  }

  std::string value, last;
  // Ends early when Prometheus dies, so a failed start does not cost the whole minute.
  for (auto end = std::chrono::steady_clock::now() + 60s;
       value.empty() && std::chrono::steady_clock::now() < end && prom->Running();) {
    std::this_thread::sleep_for(250ms);
    HttpAnswer a = HttpCall(promPort, "GET", "/api/v1/query?query=ferncot_heartbeats_total", "");
    if (a.status != 200) continue;
    last = a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    // Parsing without exceptions turns a broken body into a discarded value, which is polled again
    // like an unsuccessful answer.
    if (j.is_discarded() || j["status"] != "success") continue;
    // Until the first scrape is stored the result list is empty and value stays empty, which keeps
    // the loop going. A sample is a pair of time and value, the value as a string: [1700000000,
    // "2"] gives "2". The job label comes from job_name in the config above.
    for (const auto& r : j["data"]["result"]) {
      if (r["metric"]["job"] == "ferncot") value = r["value"][1].get<std::string>();
    }
  }
  EXPECT_EQ(value, "2") << "last answer: " << last << "\n" << readFile(promLog);
}

}  // namespace
}  // namespace service_test
