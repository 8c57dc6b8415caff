#include "mirror/engine.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "metrics/service.h"
#include "mirror/git.h"
#include "mirror/leases.h"
#include "mirror/mirror_lock.h"
#include "mirror/node.h"
#include "mirror/paths.h"
#include "mirror/repo.h"
#include "mirror/sync_run.h"
#include "store/store.h"

namespace mirror {
namespace {

constexpr std::string_view kLockedMessage =
    "another sync for this mirror is still running; skipping this round";

// Tells one API request from every other, on every node.
std::string newToken() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", gen(), gen());
}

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
  // With a node: the lease within what is left of the wait (until), then
  // the run on the record as stored now, of the requested run when token
  // is given (which takes the request row and its force).
  void runLeased(const core::Context& ctx, core::Clock::time_point until, int64_t id, bool force,
                 const std::string* token, Raised& inWait);
  // A waiting request's end without a run: "sync_locked" when the row is
  // still this request's and the wait timed out.
  void dropRequest(int64_t id, const std::string& token, bool timedOut);
  // The end of a wait for the lock or the lease that did not take it: a
  // waiting request's (token given) as dropRequest, else "stopped", or
  // "sync_locked" with its event when the wait timed out.
  void notTaken(MirrorLock::Outcome got, int64_t id, const std::string* token);
  void locked(int64_t id) {
    opts.store->AddEvent(id, "error", "sync_locked", kLockedMessage);
    ended("sync_locked");
  }
  void runQueuedLeased(int64_t id, std::string token, Raised& inWait);
  void run(const core::Context& ctx, store::Mirror m, bool force, const store::NodeID* holder);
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
  std::unique_ptr<Leases> leases;        // with a node only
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
  setup.shared = opts.node != nullptr;
  if (opts.node) leases = std::make_unique<Leases>(*opts.store, opts.node->id(), opts.leases);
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
  const auto until = core::Clock::now() + opts.lockWait;
  Raised inWait(waiting);
  MirrorLock::Outcome got = lock->Lock(ctx, opts.lockWait);
  if (!leases || got != MirrorLock::Outcome::kTaken) {
    inWait.release();
    runAfterWait(got, *lock, ctx, std::move(m), force);
    return;
  }
  HeldLock held(*lock);
  runLeased(ctx, until, m.ID, force, nullptr, inWait);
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
  if (got != MirrorLock::Outcome::kTaken) return notTaken(got, m.ID, nullptr);
  HeldLock held(lock);
  run(ctx, std::move(m), force, nullptr);
}

void Engine::Impl::run(const core::Context& ctx, store::Mirror m, bool force,
                       const store::NodeID* holder) {
  RunReport r;
  r.mirrorID = m.ID;
  r.forced = force;
  Raised running(inProgress);
  r.start = core::Clock::now();
  SyncRun sr(setup, std::move(m), force, holder);
  const SyncRun::Outcome outcome = sr.Run(ctx);
  r.end = core::Clock::now();
  running.release();
  r.outcome = outcome;
  const double seconds = std::chrono::duration<double>(r.end - r.start).count();
  switch (outcome) {
    case SyncRun::Outcome::kSucceeded:
      ended("ok", seconds);
      break;
    case SyncRun::Outcome::kFailed:
      ended(sr.failedKind(), seconds);
      break;
    case SyncRun::Outcome::kStopped:
      ended("stopped");
      break;
  }
  if (opts.onRun) opts.onRun(r);
}

void Engine::Impl::runLeased(const core::Context& ctx, core::Clock::time_point until, int64_t id,
                             bool force, const std::string* token, Raised& inWait) {
  std::unique_ptr<Leases::Held> lease;
  const Leases::Outcome got = leases->Take(ctx, id, until, lease);
  inWait.release();
  if (got != Leases::Outcome::kTaken) return notTaken(got, id, token);
  if (token) {
    // Taken only now, so that requests made during the wait joined it.
    auto req = opts.store->TakeSyncRequest(id, *token);
    if (!req.ok()) {
      core::Logf("ferncot: mirror {} take sync request: {}", id, req.status().message());
      return;
    }
    if (!*req) return;  // another node's waiting run took it over
    force = **req;
  }
  // Another node may have run the mirror while this one waited.
  auto m = opts.store->GetMirror(id);
  if (!m.ok()) {
    if (m.status().code() != core::Code::kNotFound) {
      core::Logf("ferncot: mirror {}: {}", id, m.status().message());
    }
    return;
  }
  m->LocalPath = underDataDir(m->LocalPath, opts.dataDir, "mirrors", 2);
  auto [rctx, cancel] = core::Context::Merged(ctx, lease->context());
  run(rctx, std::move(*m), force, &leases->node());
}

void Engine::Impl::dropRequest(int64_t id, const std::string& token, bool timedOut) {
  auto req = opts.store->TakeSyncRequest(id, token);
  if (!req.ok()) {
    core::Logf("ferncot: mirror {} take sync request: {}", id, req.status().message());
    return;
  }
  if (!timedOut) {
    ended("stopped");
  } else if (*req) {
    locked(id);
  }
}

void Engine::Impl::notTaken(MirrorLock::Outcome got, int64_t id, const std::string* token) {
  const bool timedOut = got == MirrorLock::Outcome::kTimedOut;
  if (token) return dropRequest(id, *token, timedOut);
  if (timedOut) return locked(id);
  ended("stopped");
}

void Engine::Impl::runQueuedLeased(int64_t id, std::string token, Raised& inWait) {
  std::shared_ptr<MirrorLock> lock = lockFor(id);
  const auto until = core::Clock::now() + opts.lockWait;
  const MirrorLock::Outcome got = lock->Lock(root, opts.lockWait);
  if (got != MirrorLock::Outcome::kTaken) {
    inWait.release();
    return notTaken(got, id, &token);
  }
  HeldLock held(*lock);
  runLeased(root, until, id, false, &token, inWait);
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

std::string Engine::LocalPathOf(std::string_view stored) const {
  if (!impl_->opts.node) return std::string(stored);
  return underDataDir(stored, impl_->opts.dataDir, "mirrors", 2);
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

core::Status Engine::Queue(store::Mirror m, bool force) {
  std::shared_ptr<Impl> self = impl_;
  if (self->root.Done()) return core::OkStatus();
  const int64_t id = m.ID;
  if (self->leases) {
    std::string token = newToken();
    const Node& node = *self->opts.node;
    auto waiter = self->opts.store->RequestSync(id, force, node.id(), token, node.liveSeconds());
    if (!waiter.ok()) return waiter.status();
    if (!*waiter) return core::OkStatus();  // joined the run waiting, here or elsewhere
    auto counted = std::make_shared<Impl::Counted>(*self, true);
    Raised inWait(self->waiting);
    try {
      std::thread([self, id, token, counted, inWait = std::move(inWait)]() mutable {
        self->runQueuedLeased(id, std::move(token), inWait);
        counted.reset();
      }).detach();
    } catch (const std::system_error& e) {
      self->dropRequest(id, token, false);
      core::Logf("ferncot: start sync of mirror {}: {}", id, e.what());
    }
    return core::OkStatus();
  }
  std::shared_ptr<MirrorLock> lock = self->lockFor(id);
  if (!lock->Enqueue(std::move(m), force)) return core::OkStatus();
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
  return core::OkStatus();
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
