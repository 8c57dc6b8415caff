#include "mirror/engine.h"

#include <system_error>
#include <thread>

#include "core/log.h"
#include "mirror/engine_impl.h"
#include "mirror/git.h"
#include "mirror/paths.h"

namespace mirror {

Engine::Impl::Impl(EngineOptions o)
    : opts(std::move(o)),
      repos(RepoOptions{opts.githubToken, opts.gitea, GitOptions{opts.httpProxy, opts.streamWait},
                        opts.retryUnit}) {
  if (opts.releaseLimit <= 0) opts.releaseLimit = 3;
}

std::shared_ptr<MirrorLock> Engine::Impl::lockFor(int64_t id) {
  std::lock_guard lk(mu);
  auto& l = locks[id];
  if (!l) l = std::make_shared<MirrorLock>();
  return l;
}

bool Engine::Impl::forkEnabled() const {
  return !opts.forkOwner.empty() && opts.github != nullptr && !opts.githubToken.empty();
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
