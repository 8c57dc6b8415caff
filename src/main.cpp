// Entry point: builds every component once, in a fixed order, serves until
// SIGINT or SIGTERM, then stops in order. Every misconfiguration ends the
// process with one log line and status 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "api/api.h"
#include "api/web_assets.h"
#include "config/config.h"
#include "core/context.h"
#include "core/log.h"
#include "core/text.h"
#include "gitea/client.h"
#include "github/client.h"
#include "mirror/engine.h"
#include "mirror/scheduler.h"
#include "server/http_server.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;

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

}  // namespace

int main() {
  // 1. Settings; a bad FERNCOT_DEFAULT_INTERVAL ends the process here.
  config::Config cfg = config::Load();

  // 2. The store.
  auto opened = store::Store::Open(cfg.DBPath);
  if (!opened.ok()) core::Fatalf("ferncot: open store: {}", opened.status().message());
  std::unique_ptr<store::Store> db = std::move(opened).value();

  // 3. The Gitea client, only with a URL.
  std::unique_ptr<gitea::Client> giteaClient;
  if (!cfg.GiteaURL.empty()) {
    if (cfg.GiteaUser.empty() || cfg.GiteaToken.empty()) {
      core::Fatal("ferncot: FERNCOT_GITEA_URL requires FERNCOT_GITEA_USER and FERNCOT_GITEA_TOKEN");
    }
    giteaClient = std::make_unique<gitea::Client>(std::string(core::TrimRight(cfg.GiteaURL, '/')),
                                                  cfg.GiteaUser, cfg.GiteaToken, cfg.GiteaOrg);
  }

  // 4. and 5. The GitHub client, its upload base and its proxy.
  std::unique_ptr<github::Client> githubClient =
      github::Client::New(cfg.GitHubAPI, cfg.GitHubToken);
  if (!cfg.GitHubUploadsAPI.empty()) githubClient->SetUploadsURL(cfg.GitHubUploadsAPI);
  if (auto st = githubClient->SetProxy(cfg.HTTPProxy); !st.ok()) {
    core::Fatalf("ferncot: invalid FERNCOT_HTTP_PROXY: {}", st.message());
  }

  // 6. Fork mirroring needs the token.
  if (!cfg.GitHubPushOwner.empty() && cfg.GitHubToken.empty()) {
    core::Fatal("ferncot: FERNCOT_GITHUB_PUSH_OWNER requires FERNCOT_GITHUB_TOKEN");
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
  mirror::Engine engine(std::move(eo));

  // 8.
  if (!cfg.GitHubPushOwner.empty()) {
    core::Logf("ferncot: mirroring into GitHub fork account {} (releases={}, keepLocal={})",
               core::Quote(cfg.GitHubPushOwner), cfg.GitHubPushReleases, cfg.ReleasesKeepLocal);
  }

  // 9. The scheduler.
  mirror::Scheduler scheduler(*db, engine, cfg.Workers);

  // 10. The stop token, ended by the first SIGINT or SIGTERM.
  auto [stop, stopNow] = core::Context::WithCancel(core::Context::Background());
  captureSignals();

  // 11. Scheduled runs; not waited for at the end.
  std::thread([&scheduler, ctx = stop] { scheduler.Run(ctx); }).detach();

  // 12. and 13. The console tree and the API handler.
  api::WebFiles web;
  web.emplace("index.html", std::string(api::IndexHtml()));
  if (web.at("index.html").empty())
    core::Fatal("ferncot: web fs: open index.html: file does not exist");
  api::Handler handler = api::New(*db, engine, cfg.AuthToken, cfg.DefaultInterval, std::move(web));

  // 14. and 15. The HTTP server on a thread of its own.
  api::HttpServer server(std::move(handler));
  std::thread([&] {
    core::Logf("ferncot: listening on {} (data={})", cfg.Addr, cfg.DataDir);
    core::Status st = server.Listen(cfg.Addr);
    if (st.ok()) st = server.Serve();
    if (!st.ok()) core::Fatalf("ferncot: http: {}", st.message());
  }).detach();

  // 16.
  waitForSignal();
  stopNow();

  // 17. and 18. Graceful shutdown, at most 5 seconds.
  {
    auto [deadline, release] = core::Context::WithTimeout(core::Context::Background(), 5s);
    (void)server.Shutdown(deadline);
  }

  // 19. and 20.
  releaseSignals();
  (void)db->Close();

  // 21. Runs still in progress are not waited for; leave without tearing
  // down the objects they use.
  ::_exit(0);
}
