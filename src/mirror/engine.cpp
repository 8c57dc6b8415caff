#include "mirror/engine.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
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

}  // namespace

struct Engine::Impl {
  explicit Impl(EngineOptions o);

  std::shared_ptr<MirrorLock> lockFor(int64_t id);
  // A whole run: m's lock, then the run.
  void sync(const core::Context& c, store::Mirror m, bool force);
  // A detached run of Queue, from the lock wait to the end.
  void runQueued(MirrorLock& lock);
  void locked(const store::Mirror& m);

  // Constant after construction.
  EngineOptions opts;
  Repositories repos;
  SyncSetup setup;

  std::mutex mu;                                         // guards locks only
  std::map<int64_t, std::shared_ptr<MirrorLock>> locks;  // never shrinks

  std::mutex queuedMu;
  std::condition_variable queuedCv;
  int queuedRuns = 0;  // guarded by queuedMu: detached runs of Queue still going
};

Engine::Impl::Impl(EngineOptions o)
    : opts(std::move(o)),
      repos(RepoOptions{opts.githubToken, opts.gitea, GitOptions{opts.httpProxy, opts.streamWait},
                        opts.retryUnit}) {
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
}

std::shared_ptr<MirrorLock> Engine::Impl::lockFor(int64_t id) {
  std::lock_guard lk(mu);
  auto& l = locks[id];
  if (!l) l = std::make_shared<MirrorLock>();
  return l;
}

void Engine::Impl::sync(const core::Context& c, store::Mirror m, bool force) {
  std::shared_ptr<MirrorLock> lock = lockFor(m.ID);
  switch (lock->Lock(c, opts.lockWait)) {
    case MirrorLock::Outcome::kCanceled:
      return;
    case MirrorLock::Outcome::kTimedOut:
      locked(m);
      return;
    case MirrorLock::Outcome::kTaken:
      break;
  }
  HeldLock held(*lock);
  SyncRun(setup, std::move(m), force).Run(c);
}

void Engine::Impl::runQueued(MirrorLock& lock) {
  const core::Context bg = core::Context::Background();
  MirrorLock::Outcome got = lock.Lock(bg, opts.lockWait);
  // Taken only now, so that requests made during the wait are merged in.
  auto [m, force] = lock.TakeQueued();
  if (got != MirrorLock::Outcome::kTaken) {
    locked(m);
    return;
  }
  HeldLock held(lock);
  SyncRun(setup, std::move(m), force).Run(bg);
}

void Engine::Impl::locked(const store::Mirror& m) {
  opts.store->AddEvent(m.ID, "error", "sync_locked", kLockedMessage);
}

Engine::Engine(EngineOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {
  startGitSpawner();
}

Engine::~Engine() = default;

std::string Engine::LocalPath(std::string_view owner, std::string_view repo) const {
  return joinPath({impl_->opts.dataDir, "mirrors", sanitize(owner), sanitize(repo) + ".git"});
}

void Engine::Sync(const core::Context& ctx, store::Mirror m) {
  impl_->sync(ctx, std::move(m), false);
}

void Engine::ForceSync(const core::Context& ctx, store::Mirror m) {
  impl_->sync(ctx, std::move(m), true);
}

void Engine::Queue(store::Mirror m, bool force) {
  std::shared_ptr<Impl> self = impl_;
  const int64_t id = m.ID;
  std::shared_ptr<MirrorLock> lock = self->lockFor(id);
  if (!lock->Enqueue(std::move(m), force)) return;
  {
    std::lock_guard lk(self->queuedMu);
    self->queuedRuns++;
  }
  auto done = [self] {
    {
      std::lock_guard lk(self->queuedMu);
      self->queuedRuns--;
    }
    self->queuedCv.notify_all();
  };
  try {
    std::thread([self, lock, done] {
      self->runQueued(*lock);
      done();
    }).detach();
  } catch (const std::system_error& e) {
    lock->TakeQueued();
    done();
    core::Logf("ferncot: start sync of mirror {}: {}", id, e.what());
  }
}

bool Engine::WaitQueued(const core::Context& ctx) {
  Impl& s = *impl_;
  core::Context::Subscription sub = ctx.OnDone([&s] {
    std::lock_guard lk(s.queuedMu);
    s.queuedCv.notify_all();
  });
  std::unique_lock lk(s.queuedMu);
  s.queuedCv.wait(lk, [&] { return s.queuedRuns == 0 || ctx.Done(); });
  return s.queuedRuns == 0;
}

}  // namespace mirror
