#include "mirror/sync_run.h"

#include <fmt/format.h>

#include "core/log.h"
#include "github/client.h"
#include "mirror/repo.h"
#include "store/store.h"

namespace mirror {

namespace {

bool leaseLost(const core::Status& s) { return s.code() == core::Code::kNotFound; }

}  // namespace

SyncRun::SyncRun(const SyncSetup& setup, store::Mirror m, bool force,
                 const store::NodeID* leaseHolder)
    : setup_(setup), m_(std::move(m)), force_(force), holder_(leaseHolder) {}

core::Status SyncRun::storeStatus() {
  if (holder_) return setup_.store->UpdateMirrorLeased(m_, *holder_);
  return setup_.store->UpdateMirror(m_, store::MirrorColumns::kStatus);
}

core::Status SyncRun::storeNextRun(const core::Time& t) {
  if (holder_) return setup_.store->SetNextRunLeased(m_.ID, t, *holder_);
  return setup_.store->SetNextRun(m_.ID, t);
}

SyncRun::Outcome SyncRun::Run(const core::Context& ctx) {
  caller_ = ctx;
  if (ctx.Done()) return stop();
  const Repositories& repos = *setup_.repos;
  auto [r, cancel] = core::Context::WithTimeout(ctx, setup_.runLimit);
  const bool hadError = !m_.LastError.empty();
  const core::Time start = core::Now();

  // No git of this process works on the repository now (the lock is held),
  // so lock files in it are left over from an unclean stop.
  repos.removeStaleLocks(m_);

  if (auto s = repos.ensureRepo(r, m_); !s) return fail("fetch_failed", s);
  if (auto s = repos.fetch(r, m_); !s) {
    if (caller_.Done()) return stop();
    return finishError(upstreamGone(r) ? "upstream_deleted" : "fetch_failed", s);
  }
  auto refs = repos.listRefs(r, m_.LocalPath);
  if (!refs) return fail("ref_count_failed", refs.status());
  const int64_t n = static_cast<int64_t>(refs->size());
  repos.repairHead(r, m_, *refs);

  if (!force_) {
    const int64_t last = m_.LastRefCount;
    if (last > 0 && n * 100 < last * 70) {
      return finishError(
          "guard_ref_shrink",
          core::Errorf(fmt::format("refs dropped from {} to {}, refusing to push", last, n)));
    }
  }

  // The fork push belongs here, before the Gitea push: when forkEnabled()
  // and m_ is a GitHub source, pushFork(r, m_) mirrors into the fork, a
  // failure ends the run with "fork_push_failed", and a success also sets
  // LastPushAt and ForkPushedAt below. Fork mirroring is not built yet, so
  // no run pushes to a fork.

  if (setup_.gitea != nullptr) {
    if (auto s = repos.push(r, m_); !s) return fail("push_failed", s);
  }

  m_.LastFetchAt = start;
  m_.LastRefCount = n;
  if (setup_.gitea != nullptr) m_.LastPushAt = start;
  m_.LastOKAt = start;
  m_.LastError.clear();
  m_.NextRunAt = start.AddSeconds(m_.IntervalSeconds);
  if (auto s = storeStatus(); !s) {
    if (holder_ && leaseLost(s)) {
      core::Logf("ferncot: mirror {}/{}: lease lost, outcome not stored", m_.Owner, m_.Repo);
      return Outcome::kStopped;
    }
    core::Logf("ferncot: update mirror {}: {}", m_.ID, s.message());
  }

  // The release backup (when m_.ReleasesBackup is set) goes here, before
  // the "recovered" event; it is not built yet.

  if (hadError) setup_.store->AddEvent(m_.ID, "info", "recovered", "mirror sync recovered");
  return Outcome::kSucceeded;
}

SyncRun::Outcome SyncRun::fail(std::string_view kind, const core::Status& err) {
  if (caller_.Done()) return stop();
  return finishError(kind, err);
}

SyncRun::Outcome SyncRun::finishError(std::string_view kind, const core::Status& err) {
  const std::string msg = setup_.repos->redact(err.message());
  core::Logf("ferncot: mirror {}/{} {}: {}", m_.Owner, m_.Repo, kind, msg);
  m_.LastError = msg;
  m_.NextRunAt = core::Now().AddSeconds(m_.IntervalSeconds);
  if (auto s = storeStatus(); !s) {
    if (holder_ && leaseLost(s)) {
      core::Logf("ferncot: mirror {}/{}: lease lost, outcome not stored", m_.Owner, m_.Repo);
      return Outcome::kStopped;
    }
    core::Logf("ferncot: update mirror {}: {}", m_.ID, s.message());
  }
  setup_.store->AddEvent(m_.ID, "error", kind, msg);
  return Outcome::kFailed;
}

SyncRun::Outcome SyncRun::stop() {
  // The scheduler moved the next run time forward when it handed the mirror
  // over; the time it was handed over with puts it back in its place among
  // the due mirrors. A mirror that was not due yet (a run asked for through
  // the API) becomes due now.
  const core::Time now = core::Now();
  const core::Time due = m_.NextRunAt && *m_.NextRunAt < now ? *m_.NextRunAt : now;
  if (auto s = storeNextRun(due); !s) {
    if (holder_ && leaseLost(s)) {
      core::Logf("ferncot: mirror {}/{}: sync stopped, lease lost", m_.Owner, m_.Repo);
      return Outcome::kStopped;
    }
    core::Logf("ferncot: update mirror {}: {}", m_.ID, s.message());
  }
  core::Logf("ferncot: mirror {}/{}: sync stopped, due again", m_.Owner, m_.Repo);
  return Outcome::kStopped;
}

bool SyncRun::upstreamGone(const core::Context& ctx) const {
  if (setup_.github == nullptr || !isGitHubSource(m_)) return false;
  auto exists = setup_.github->RepoExists(ctx, m_.Owner, m_.Repo);
  return exists.ok() && !*exists;
}

bool SyncRun::forkEnabled() const {
  return !setup_.forkOwner.empty() && setup_.github != nullptr && !setup_.githubToken.empty();
}

}  // namespace mirror
