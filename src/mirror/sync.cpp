// The sync run: lock, set-up, fetch, guard, pushes, record and events.
#include <fmt/format.h>

#include "core/log.h"
#include "core/time.h"
#include "github/client.h"
#include "mirror/engine_impl.h"
#include "store/store.h"

namespace mirror {
namespace {

constexpr std::string_view kLockedMessage =
    "another sync for this mirror is still running; skipping this round";

}  // namespace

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
  run(c, m, force);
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
  run(bg, m, force);
}

void Engine::Impl::locked(const store::Mirror& m) {
  opts.store->AddEvent(m.ID, "error", "sync_locked", kLockedMessage);
}

void Engine::Impl::run(const core::Context& c, store::Mirror& m, bool force) {
  auto [r, cancel] = core::Context::WithTimeout(c, opts.runLimit);
  const bool hadError = !m.LastError.empty();
  const core::Time start = core::Now();

  // No git of this process works on the repository now (the lock is held),
  // so lock files in it are left over from an unclean stop.
  repos.removeStaleLocks(m);

  if (auto s = repos.ensureRepo(r, m); !s) return finishError(m, "fetch_failed", s);
  if (auto s = repos.fetch(r, m); !s) {
    return finishError(m, upstreamGone(r, m) ? "upstream_deleted" : "fetch_failed", s);
  }
  auto refs = repos.listRefs(r, m.LocalPath);
  if (!refs) return finishError(m, "ref_count_failed", refs.status());
  const int64_t n = static_cast<int64_t>(refs->size());
  repos.repairHead(r, m, *refs);

  if (!force) {
    const int64_t last = m.LastRefCount;
    if (last > 0 && n * 100 < last * 70) {
      return finishError(
          m, "guard_ref_shrink",
          core::Errorf(fmt::format("refs dropped from {} to {}, refusing to push", last, n)));
    }
  }

  // The fork push belongs here, before the Gitea push: when forkEnabled()
  // and m is a GitHub source, pushFork(r, m) mirrors into the fork, a
  // failure ends the run with "fork_push_failed", and a success also sets
  // LastPushAt and ForkPushedAt below. Fork mirroring is not built yet, so
  // no run pushes to a fork.

  if (opts.gitea != nullptr) {
    if (auto s = repos.push(r, m); !s) return finishError(m, "push_failed", s);
  }

  m.LastFetchAt = start;
  m.LastRefCount = n;
  if (opts.gitea != nullptr) m.LastPushAt = start;
  m.LastOKAt = start;
  m.LastError.clear();
  m.NextRunAt = start.AddSeconds(m.IntervalSeconds);
  if (auto s = opts.store->UpdateMirror(m, store::MirrorColumns::kStatus); !s) {
    core::Logf("ferncot: update mirror {}: {}", m.ID, s.message());
  }

  // The release backup (when m.ReleasesBackup is set) goes here, before the
  // "recovered" event; it is not built yet.

  if (hadError) opts.store->AddEvent(m.ID, "info", "recovered", "mirror sync recovered");
}

void Engine::Impl::finishError(store::Mirror& m, std::string_view kind, const core::Status& err) {
  const std::string msg = repos.redact(err.message());
  core::Logf("ferncot: mirror {}/{} {}: {}", m.Owner, m.Repo, kind, msg);
  m.LastError = msg;
  m.NextRunAt = core::Now().AddSeconds(m.IntervalSeconds);
  if (auto s = opts.store->UpdateMirror(m, store::MirrorColumns::kStatus); !s) {
    core::Logf("ferncot: update mirror {}: {}", m.ID, s.message());
  }
  opts.store->AddEvent(m.ID, "error", kind, msg);
}

bool Engine::Impl::upstreamGone(const core::Context& ctx, const store::Mirror& m) {
  if (opts.github == nullptr || !isGitHubSource(m)) return false;
  auto exists = opts.github->RepoExists(ctx, m.Owner, m.Repo);
  return exists.ok() && !*exists;
}

}  // namespace mirror
