#include "mirror/sync_run.h"

#include <fmt/format.h>
#include <unistd.h>

#include "core/log.h"
#include "github/client.h"
#include "mirror/fork.h"
#include "mirror/history.h"
#include "mirror/releases.h"
#include "mirror/repo.h"
#include "store/store.h"

namespace mirror {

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
  const bool fresh = ::access((m_.LocalPath + "/HEAD").c_str(), F_OK) != 0;

  if (auto s = repos.ensureRepo(r, m_); !s) return fail("fetch_failed", s);
  History history(repos.git(), m_.LocalPath);
  if (auto s = history.Begin(r); !s) return fail("fetch_failed", s);
  auto fetched = repos.fetch(r, m_);
  // A stopped run leaves what its fetch overwrote to the next run (History).
  if (!fetched.ok() && caller_.Done()) return stop();
  // Kept whatever the fetch's outcome: a failed fetch may have pruned.
  auto kept = history.Keep(r, fetched.ok() ? *fetched : "", core::Now());
  if (kept.ok()) recordKept(std::move(*kept));
  if (!fetched.ok()) {
    if (!kept.ok()) {
      core::Logf("ferncot: mirror {}/{} keep history: {}", m_.Owner, m_.Repo,
                 repos.redact(kept.status().message()));
    }
    return finishError(upstreamGone(r) ? "upstream_deleted" : "fetch_failed", fetched.status());
  }
  // Pushing now would overwrite the targets' copies of what could not be
  // kept here; the next run tries again.
  if (!kept.ok()) return fail("history_failed", kept.status());
  expireHistory(r, history);
  repos.maintain(r, m_.LocalPath);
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

  // A repository that another node kept until now (or that is new here)
  // lacks what was kept from overwriting meanwhile; the targets have it, and
  // the mirror pushes below would delete it there.
  if (holder_ && (fresh || m_.LastNode != holder_->Name)) {
    if (auto s = fetchKept(r); !s) return fail("history_failed", s);
  }

  // The fork first: a failing fork push leaves Gitea untouched this run.
  bool forked = false;
  if (forkEnabled() && isGitHubSource(m_)) {
    if (auto s = Fork(setup_).pushFork(r, m_); !s) return fail("fork_push_failed", s);
    forked = true;
  }

  if (setup_.gitea != nullptr) {
    if (auto s = repos.push(r, m_); !s) return fail("push_failed", s);
  }

  m_.LastFetchAt = start;
  m_.LastRefCount = n;
  if (setup_.gitea != nullptr || forked) m_.LastPushAt = start;
  if (forked) m_.ForkPushedAt = start;
  m_.LastOKAt = start;
  m_.LastError.clear();
  m_.NextRunAt = start.AddSeconds(m_.IntervalSeconds);
  if (!stored(storeStatus(), "lease lost, outcome not stored")) return Outcome::kStopped;

  // The outcome is stored: what the release step meets are its own events.
  bool released = true;
  if (m_.ReleasesBackup) released = ReleaseBackup(setup_, m_, caller_).syncReleases(r);
  if (!released) core::Logf("ferncot: mirror {}/{}: release backup stopped", m_.Owner, m_.Repo);

  if (hadError) setup_.store->AddEvent(m_.ID, "info", "recovered", "mirror sync recovered");
  return released ? Outcome::kSucceeded : Outcome::kStopped;
}

SyncRun::Outcome SyncRun::fail(std::string_view kind, const core::Status& err) {
  if (caller_.Done()) return stop();
  return finishError(kind, err);
}

SyncRun::Outcome SyncRun::finishError(std::string_view kind, const core::Status& err) {
  failedKind_ = kind;
  const std::string msg = setup_.repos->redact(err.message());
  core::Logf("ferncot: mirror {}/{} {}: {}", m_.Owner, m_.Repo, kind, msg);
  m_.LastError = msg;
  m_.NextRunAt = core::Now().AddSeconds(m_.IntervalSeconds);
  if (!stored(storeStatus(), "lease lost, outcome not stored")) return Outcome::kStopped;
  setup_.store->AddEvent(m_.ID, "error", kind, msg);
  return Outcome::kFailed;
}

bool SyncRun::stored(const core::Status& s, std::string_view lostText) {
  if (s) return true;
  // Under a lease, a write-back that found no lease of this node's has
  // stored nothing: another node may own the mirror by now.
  if (holder_ && s.code() == core::Code::kNotFound) {
    core::Logf("ferncot: mirror {}/{}: {}", m_.Owner, m_.Repo, lostText);
    return false;
  }
  core::Logf("ferncot: update mirror {}: {}", m_.ID, s.message());
  return true;
}

SyncRun::Outcome SyncRun::stop() {
  // The scheduler moved the next run time forward when it handed the mirror
  // over; the time it was handed over with puts it back in its place among
  // the due mirrors. A mirror that was not due yet (a run asked for through
  // the API) becomes due now.
  const core::Time now = core::Now();
  const core::Time due = m_.NextRunAt && *m_.NextRunAt < now ? *m_.NextRunAt : now;
  if (!stored(storeNextRun(due), "sync stopped, lease lost")) return Outcome::kStopped;
  core::Logf("ferncot: mirror {}/{}: sync stopped, due again", m_.Owner, m_.Repo);
  return Outcome::kStopped;
}

void SyncRun::recordKept(std::vector<store::HistoryEntry> kept) {
  if (kept.empty()) return;
  for (auto& h : kept) h.MirrorID = m_.ID;
  const std::string msg = keptMessage(kept);
  core::Logf("ferncot: mirror {}/{}: {}", m_.Owner, m_.Repo, msg);
  if (auto s = setup_.store->AddHistory(m_.ID, kept); !s) {
    core::Logf("ferncot: add history of mirror {}: {}", m_.ID, s.message());
  }
  setup_.store->AddEvent(m_.ID, "info", "history_kept", msg);
}

void SyncRun::expireHistory(const core::Context& ctx, History& history) {
  if (setup_.historyKeep.count() <= 0) return;
  const core::Time cutoff = core::Now().AddSeconds(-setup_.historyKeep.count());
  auto gone = history.Expire(ctx, cutoff);
  if (!gone.ok()) {
    // Housekeeping: the next run tries again.
    core::Logf("ferncot: mirror {}/{} expire history: {}", m_.Owner, m_.Repo,
               setup_.repos->redact(gone.status().message()));
    return;
  }
  if (!gone->empty()) {
    core::Logf("ferncot: mirror {}/{}: removed {} kept refs older than {}", m_.Owner, m_.Repo,
               gone->size(), core::FormatStored(cutoff));
  }
  if (auto s = setup_.store->DeleteHistoryBefore(m_.ID, cutoff); !s) {
    core::Logf("ferncot: delete history of mirror {}: {}", m_.ID, s.message());
  }
}

core::Status SyncRun::fetchKept(const core::Context& ctx) {
  if (forkEnabled() && isGitHubSource(m_)) {
    if (auto s = Fork(setup_).fetchKept(ctx, m_); !s) return s;
  }
  if (setup_.gitea != nullptr) return setup_.repos->fetchKept(ctx, m_);
  return core::OkStatus();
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
