// Entry point: builds every component once, in a fixed order, serves until
// SIGINT or SIGTERM, then stops in order. Every misconfiguration ends the
// process with one log line and status 1.
//
// The stop is a path the code walks: the listener shuts down gracefully,
// every sync run is cancelled and waited for, the threads are joined, the
// store is closed and main returns, so every destructor runs. All of it is
// bounded (kStopBound); a run that does not end within the bound is left
// behind and the process ends without closing the store.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>

#include "api/api.h"
#include "api/metrics.h"
#include "api/web_assets.h"
#include "config/config.h"
#include "core/context.h"
#include "core/log.h"
#include "core/text.h"
#include "gitea/client.h"
#include "github/client.h"
#include "metrics/registry.h"
#include "metrics/service.h"
#include "mirror/engine.h"
#include "mirror/node.h"
#include "mirror/scheduler.h"
#include "server/http_server.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;

// From the signal to the end of the waits: the listener's 5 seconds and
// the runs' end, with room for closing the store and the destructors
// within 10 seconds.
constexpr auto kStopBound = 8s;

// The first SIGINT or SIGTERM is turned into a byte on this pipe, read by the
// main thread; later ones are caught and ignored until capture ends.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char b = 1;
  ssize_t n = ::write(signalPipe[1], &b, 1);
  (void)n;
  errno = saved;
}

void captureSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) core::Fatal("ferncot: signal pipe");
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void releaseSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void waitForSignal() {
  int fd = signalPipe[0];
  // The read end is non-blocking (the handler's write must never block), so
  // wait for it with poll.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
    char b;
    if (::read(fd, &b, 1) == 1) return;
  }
}

// Whether a thread of main's ended by `until`.
bool endedBy(std::future<void>& task, core::Clock::time_point until) {
  return task.wait_until(until) == std::future_status::ready;
}

}  // namespace

int main() {
  // Blocks of a megabyte and more (the mirror listing is several with
  // thousands of mirrors, and each answer copies it) are mapped one by one
  // and given back to the system when freed. glibc would otherwise raise
  // that threshold to the largest block freed so far, and such blocks
  // would then stay in the I/O threads' arenas once freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // 1. Settings; a bad FERNCOT_DEFAULT_INTERVAL ends the process here.
  config::Config cfg = config::Load();

  // 2. The store; closed at the end of the stop.
  auto opened = store::Store::Open(cfg.DBPath);
  if (!opened.ok()) core::Fatalf("ferncot: open store: {}", opened.status().message());
  std::unique_ptr<store::Store> db = std::move(opened).value();

  // 3. The Gitea client, only with a Gitea URL, and then only with its user
  // and token.
  std::unique_ptr<gitea::Client> giteaClient;
  if (!cfg.GiteaURL.empty()) {
    if (cfg.GiteaUser.empty() || cfg.GiteaToken.empty()) {
      core::Fatal("ferncot: FERNCOT_GITEA_URL requires FERNCOT_GITEA_USER and FERNCOT_GITEA_TOKEN");
    }
    giteaClient = std::make_unique<gitea::Client>(std::string(core::TrimRight(cfg.GiteaURL, '/')),
                                                  cfg.GiteaUser, cfg.GiteaToken, cfg.GiteaOrg);
  }

  // 4. and 5. The GitHub client, its upload base URL and its proxy.
  std::unique_ptr<github::Client> githubClient =
      github::Client::New(cfg.GitHubAPI, cfg.GitHubToken);
  if (!cfg.GitHubUploadsAPI.empty()) githubClient->SetUploadsURL(cfg.GitHubUploadsAPI);
  if (auto st = githubClient->SetProxy(cfg.HTTPProxy); !st.ok()) {
    core::Fatalf("ferncot: invalid FERNCOT_HTTP_PROXY: {}", st.message());
  }

  // 6. Fork mirroring needs the GitHub token.
  if (!cfg.GitHubPushOwner.empty() && cfg.GitHubToken.empty()) {
    core::Fatal("ferncot: FERNCOT_GITHUB_PUSH_OWNER requires FERNCOT_GITHUB_TOKEN");
  }

  // The metrics: counted by the engine and the API, the mirrors read from
  // the store at each scrape.
  metrics::Registry registry;
  auto createdMetrics = metrics::ServiceMetrics::Create(registry);
  if (!createdMetrics.ok()) core::Fatalf("ferncot: metrics: {}", createdMetrics.status().message());
  std::unique_ptr<metrics::ServiceMetrics> serviceMetrics = std::move(createdMetrics).value();
  registry.AddCollector(metrics::MirrorCollector([&db] { return api::MirrorStatuses(*db); }));

  // On a database that other nodes share, this node among them: it joins
  // before its scheduler's first tick and leaves at the end of the stop.
  std::unique_ptr<mirror::Node> node;
  if (db->Shared()) {
    node = std::make_unique<mirror::Node>(*db, mirror::NodeOptions{.name = cfg.NodeName});
  }

  // 7. The engine.
  mirror::EngineOptions eo;
  eo.store = db.get();
  eo.dataDir = cfg.DataDir;
  eo.gitea = giteaClient.get();
  eo.github = githubClient.get();
  eo.githubToken = cfg.GitHubToken;
  eo.httpProxy = cfg.HTTPProxy;
  eo.forkOwner = cfg.GitHubPushOwner;
  eo.forkReleases = cfg.GitHubPushReleases;
  eo.keepLocal = cfg.ReleasesKeepLocal;
  eo.releaseLimit = cfg.ReleaseLimit > 0 ? cfg.ReleaseLimit : 3;
  eo.node = node.get();
  eo.historyKeep = std::chrono::ceil<std::chrono::seconds>(cfg.HistoryKeep);
  eo.metrics = serviceMetrics.get();
  mirror::Engine engine(std::move(eo));

  // 8. The fork account in the log, when fork mirroring is on.
  if (!cfg.GitHubPushOwner.empty()) {
    core::Logf("ferncot: mirroring into GitHub fork account {} (releases={}, keepLocal={})",
               core::Quote(cfg.GitHubPushOwner), cfg.GitHubPushReleases, cfg.ReleasesKeepLocal);
  }

  // 9. The scheduler, and this node's place among the others.
  mirror::Scheduler scheduler(*db, engine, cfg.Workers, std::chrono::seconds(15), node.get());
  if (node) {
    if (auto st = node->Join(); !st.ok()) core::Fatalf("ferncot: join nodes: {}", st.message());
    core::Logf("ferncot: node {} shares the database with {} other live node(s)",
               core::Quote(node->name()), node->Live().size() - 1);
  }

  // 10. The stop token, ended by the first SIGINT or SIGTERM.
  auto [stop, stopNow] = core::Context::WithCancel(core::Context::Background());
  captureSignals();

  // 11. The scheduler's polling, on a thread of its own.
  std::future<void> scheduling =
      std::async(std::launch::async, [&scheduler, ctx = stop] { scheduler.Run(ctx); });

  // 12. and 13. The console tree and the API handler.
  api::WebFiles web;
  web.emplace("index.html", std::string(api::IndexHtml()));
  if (web.at("index.html").empty())
    core::Fatal("ferncot: web fs: open index.html: file does not exist");
  api::Handler handler = api::New(*db, engine, cfg.AuthToken, cfg.DefaultInterval, std::move(web),
                                  {.github = githubClient.get(),
                                   .webhookSecret = cfg.WebhookSecret,
                                   .metrics = serviceMetrics.get()});

  // 14. and 15. The HTTP server, on a thread of its own; a listener that
  // fails ends the process.
  server::HttpServer server(std::move(handler));
  std::promise<void> listening;
  std::future<void> serving = std::async(std::launch::async, [&] {
    core::Logf("ferncot: listening on {} (data={})", cfg.Addr, cfg.DataDir);
    core::Status st = server.Listen(cfg.Addr);
    if (st.ok()) {
      listening.set_value();
      st = server.Serve();
    }
    if (!st.ok()) core::Fatalf("ferncot: http: {}", st.message());
  });

  // With FERNCOT_METRICS_ADDR, /metrics also without the token on a
  // listener of its own, which fails like the main one. It binds once the
  // main listener has, so that the log tells the two failures apart in
  // one order.
  std::unique_ptr<server::HttpServer> metricsServer;
  std::future<void> metricsServing;
  if (!cfg.MetricsAddr.empty()) {
    server::HttpServerOptions mo;
    mo.threads = 1;  // a scrape every few seconds
    metricsServer = std::make_unique<server::HttpServer>(api::MetricsOnly(registry), mo);
    metricsServing = std::async(std::launch::async, [&] {
      listening.get_future().wait();
      core::Status st = metricsServer->Listen(cfg.MetricsAddr);
      if (st.ok()) {
        core::Logf("ferncot: metrics listening on {}", cfg.MetricsAddr);
        st = metricsServer->Serve();
      }
      if (!st.ok()) core::Fatalf("ferncot: http: {}", st.message());
    });
  }

  // 16. Serving, until the first SIGINT or SIGTERM.
  waitForSignal();
  const core::Clock::time_point bound = core::Clock::now() + kStopBound;

  // The scheduler stops polling, and every sync run is cancelled now, so
  // that the runs wind down (their git children killed, their mirrors left
  // due) while the listener drains.
  stopNow();
  engine.Stop();

  // 17. and 18. The listener: no new connections; requests in progress may
  // finish within 5 seconds.
  {
    auto [deadline, release] = core::Context::WithTimeout(core::Context::Background(), 5s);
    (void)server.Shutdown(deadline);
    if (metricsServer) (void)metricsServer->Shutdown(deadline);
  }

  // The threads of the scheduler and the server, then every run (the
  // scheduler's and the API's), all within the bound.
  auto [runsDeadline, releaseRuns] =
      core::Context::WithTimeout(core::Context::Background(), bound - core::Clock::now());
  const bool threadsEnded = endedBy(scheduling, bound) && endedBy(serving, bound) &&
                            (!metricsServing.valid() || endedBy(metricsServing, bound));
  const bool runsEnded = threadsEnded && scheduler.Wait(runsDeadline) && engine.Wait(runsDeadline);
  if (!runsEnded) {
    // Closing the store or tearing down what is still in use would pull it
    // away under its users; an unclean stop leaves nothing half-written,
    // and the next start recovers.
    core::Logf("ferncot: stop: {} still busy after {}s; leaving without closing the store",
               threadsEnded ? "sync runs" : "the scheduler or a listener",
               std::chrono::duration_cast<std::chrono::seconds>(kStopBound).count());
    ::_exit(0);
  }

  // 19. The two signals take their default effect again.
  releaseSignals();

  // The other nodes take this one's mirrors over at once.
  if (node) node->Leave();

  // 20. The store.
  (void)db->Close();

  // 21. Status 0; the destructors run in reverse order of construction.
  return 0;
}
