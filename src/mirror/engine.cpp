#include "mirror/engine.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "metrics/service.h"
#include "mirror/git.h"
#include "mirror/mirror_lock.h"
#include "mirror/paths.h"
#include "mirror/repo.h"
#include "mirror/sync_run.h"
#include "store/store.h"

namespace mirror {
namespace {

constexpr std::string_view kLockedMessage =
    "another sync for this mirror is still running; skipping this round";

// Keeps a gauge one higher from construction until release or destruction;
// does nothing without a gauge.
class Raised {
 public:
  explicit Raised(metrics::Gauge* g) : g_(g) {
    if (g_) g_->Inc();
  }
  Raised(Raised&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
  Raised& operator=(Raised&&) = delete;
  ~Raised() { release(); }
  void release() {
    if (g_) std::exchange(g_, nullptr)->Dec();
  }

 private:
  metrics::Gauge* g_;
};

}  // namespace

struct Engine::Impl {
  explicit Impl(EngineOptions o);

  std::shared_ptr<MirrorLock> lockFor(int64_t id);
  // A whole run: m's lock, then the run; ends also when root does.
  void sync(const core::Context& c, store::Mirror m, bool force);
  // A run of Queue, from the lock wait to the end; waiting is lowered once
  // the wait is over.
  void runQueued(MirrorLock& lock, Raised& waiting);
  // After the wait for lock: the run when it was taken, "sync_locked" when
  // the wait timed out, nothing when ctx ended; counted in every case.
  void runAfterWait(MirrorLock::Outcome got, MirrorLock& lock, const core::Context& ctx,
                    store::Mirror m, bool force);
  // Counts an ended run; seconds only for a run that got to its own end.
  void ended(std::string_view outcome, std::optional<double> seconds = std::nullopt) const {
    if (opts.metrics) opts.metrics->SyncFinished(outcome, seconds);
  }

  // Counts one run in progress for as long as it lives.
  class Counted {
   public:
    Counted(Impl& s, bool queued);
    ~Counted();
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

   private:
    Impl& s_;
    bool queued_;
  };
  // Waits until pred() holds (with runsMu held) or ctx ends.
  template <typename Pred>
  bool waitRuns(const core::Context& ctx, Pred pred);

  // Constant after construction.
  EngineOptions opts;
  Repositories repos;
  SyncSetup setup;
  core::Context root;                    // every run ends when it does
  metrics::Gauge* waiting = nullptr;     // runs waiting for their lock; none without metrics
  metrics::Gauge* inProgress = nullptr;  // runs holding their lock

  std::mutex stopMu;
  core::Canceler stopRoot;  // guarded by stopMu

  std::mutex mu;                                         // guards locks only
  std::map<int64_t, std::shared_ptr<MirrorLock>> locks;  // never shrinks

  std::mutex runsMu;
  std::condition_variable runsCv;
  int running = 0;  // guarded by runsMu: runs in progress, Queue's included
  int queued = 0;   // guarded by runsMu: runs of Queue in progress
};

Engine::Impl::Impl(EngineOptions o)
    : opts(std::move(o)),
      repos(RepoOptions{opts.githubToken, opts.gitea, GitOptions{opts.httpProxy, opts.streamWait},
                        opts.retryUnit}),
      root(core::Context::Background()) {
  if (opts.releaseLimit <= 0) opts.releaseLimit = 3;
  setup.store = opts.store;
  setup.repos = &repos;
  setup.gitea = opts.gitea;
  setup.github = opts.github;
  setup.githubToken = opts.githubToken;
  setup.forkOwner = opts.forkOwner;
  setup.forkReleases = opts.forkReleases;
  setup.keepLocal = opts.keepLocal;
  setup.releaseLimit = opts.releaseLimit;
  setup.runLimit = opts.runLimit;
  setup.historyKeep = opts.historyKeep;
  setup.dataDir = opts.dataDir;
  setup.githubGitURL = std::string(core::TrimRight(opts.githubGitURL, '/'));
  setup.forkPollInterval = opts.forkPollInterval;
  std::tie(root, stopRoot) = core::Context::WithCancel(core::Context::Background());
  if (opts.metrics) {
    waiting = &opts.metrics->syncWaiting();
    inProgress = &opts.metrics->syncInProgress();
  }
}

Engine::Impl::Counted::Counted(Impl& s, bool queued) : s_(s), queued_(queued) {
  std::lock_guard lk(s_.runsMu);
  s_.running++;
  if (queued_) s_.queued++;
}

Engine::Impl::Counted::~Counted() {
  std::lock_guard lk(s_.runsMu);
  s_.running--;
  if (queued_) s_.queued--;
  s_.runsCv.notify_all();
}

template <typename Pred>
bool Engine::Impl::waitRuns(const core::Context& ctx, Pred pred) {
  core::Context::Subscription sub = core::NotifyOnDone(ctx, runsMu, runsCv);
  std::unique_lock lk(runsMu);
  runsCv.wait(lk, [&] { return pred() || ctx.Done(); });
  return pred();
}

std::shared_ptr<MirrorLock> Engine::Impl::lockFor(int64_t id) {
  std::lock_guard lk(mu);
  auto& l = locks[id];
  if (!l) l = std::make_shared<MirrorLock>();
  return l;
}

void Engine::Impl::sync(const core::Context& c, store::Mirror m, bool force) {
  auto [ctx, cancel] = core::Context::Merged(c, root);
  std::shared_ptr<MirrorLock> lock = lockFor(m.ID);
  Raised inWait(waiting);
  MirrorLock::Outcome got = lock->Lock(ctx, opts.lockWait);
  inWait.release();
  runAfterWait(got, *lock, ctx, std::move(m), force);
}

void Engine::Impl::runQueued(MirrorLock& lock, Raised& inWait) {
  MirrorLock::Outcome got = lock.Lock(root, opts.lockWait);
  inWait.release();
  // Taken only now, so that requests made during the wait are merged in.
  auto [m, force] = lock.TakeQueued();
  runAfterWait(got, lock, root, std::move(m), force);
}

void Engine::Impl::runAfterWait(MirrorLock::Outcome got, MirrorLock& lock, const core::Context& ctx,
                                store::Mirror m, bool force) {
  switch (got) {
    case MirrorLock::Outcome::kCanceled:
      ended("stopped");
      return;
    case MirrorLock::Outcome::kTimedOut:
      opts.store->AddEvent(m.ID, "error", "sync_locked", kLockedMessage);
      ended("sync_locked");
      return;
    case MirrorLock::Outcome::kTaken:
      break;
  }
  HeldLock held(lock);
  Raised running(inProgress);
  const auto start = std::chrono::steady_clock::now();
  SyncRun run(setup, std::move(m), force);
  const SyncRun::Outcome outcome = run.Run(ctx);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  running.release();
  switch (outcome) {
    case SyncRun::Outcome::kSucceeded:
      ended("ok", seconds);
      break;
    case SyncRun::Outcome::kFailed:
      ended(run.failedKind(), seconds);
      break;
    case SyncRun::Outcome::kStopped:
      ended("stopped");
      break;
  }
}

Engine::Engine(EngineOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {
  startGitSpawner();
}

Engine::~Engine() {
  Stop();
  impl_->waitRuns(core::Context::Background(), [&] { return impl_->running == 0; });
}

std::string Engine::LocalPath(std::string_view owner, std::string_view repo) const {
  return joinPath({impl_->opts.dataDir, "mirrors", sanitize(owner), sanitize(repo) + ".git"});
}

void Engine::Sync(const core::Context& ctx, store::Mirror m) {
  std::shared_ptr<Impl> self = impl_;
  Impl::Counted counted(*self, false);
  self->sync(ctx, std::move(m), false);
}

void Engine::ForceSync(const core::Context& ctx, store::Mirror m) {
  std::shared_ptr<Impl> self = impl_;
  Impl::Counted counted(*self, false);
  self->sync(ctx, std::move(m), true);
}

void Engine::Queue(store::Mirror m, bool force) {
  std::shared_ptr<Impl> self = impl_;
  if (self->root.Done()) return;
  const int64_t id = m.ID;
  std::shared_ptr<MirrorLock> lock = self->lockFor(id);
  if (!lock->Enqueue(std::move(m), force)) return;
  // Counted before the thread exists, so that Wait never misses it.
  auto counted = std::make_shared<Impl::Counted>(*self, true);
  // Lowered by the run after its wait, or with the lambda when the thread
  // cannot start.
  Raised inWait(self->waiting);
  try {
    std::thread([self, lock, counted, inWait = std::move(inWait)]() mutable {
      self->runQueued(*lock, inWait);
      counted.reset();
    }).detach();
  } catch (const std::system_error& e) {
    lock->TakeQueued();
    core::Logf("ferncot: start sync of mirror {}: {}", id, e.what());
  }
}

bool Engine::WaitQueued(const core::Context& ctx) {
  return impl_->waitRuns(ctx, [&] { return impl_->queued == 0; });
}

void Engine::Stop() {
  std::lock_guard lk(impl_->stopMu);
  impl_->stopRoot();
}

bool Engine::Wait(const core::Context& ctx) {
  return impl_->waitRuns(ctx, [&] { return impl_->running == 0; });
}

}  // namespace mirror
