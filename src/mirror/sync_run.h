// SyncRun: one sync run of one mirror, with the mirror's lock already held:
// set-up, fetch, keeping what the fetch overwrote (History), reference-
// shrink guard, fork push, Gitea push, the record and the events, release
// backup. A run never fails towards its caller: every outcome goes to the
// mirror's record, the event log and the process log.
//
// What a fetch overwrote is kept before anything else happens, also when
// the fetch failed or the guard then refuses to push; a run that kept
// something adds "history_kept" (info). A run that cannot keep it fails
// with "history_failed" before any push, since pushing would overwrite the
// targets' copies; the next run keeps it and pushes.
//
// A run whose caller's context ends (the service is stopping, or the caller
// gave up) stops, leaving its mirror as an unclean stop would: the step in
// progress is abandoned (its git children are killed), no failure is
// recorded, and the mirror is due again, so that the next start of the
// service (or the next poll) runs it. That run recovers the repository
// (stale lock files, a half-done fetch, whatever that fetch overwrote). A
// stop during the release backup
// comes after the outcome was stored: the backup ends without failure
// events for the transfers it broke off and without pruning, and the
// mirror keeps its next run time; the assets not handled are handled by
// the next run.
//
// A run under a lease (a database shared by several nodes) stores its
// outcome and its next run time only while the lease is its own; once it
// is lost the run stores nothing more and ends as stopped (the mirror is
// another node's now).
//
// A SyncRun is used by one thread, once. What it works with (SyncSetup) is
// only read, so any number of runs of different mirrors share one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/status.h"
#include "core/time.h"
#include "github/public_urls.h"
#include "store/records.h"

namespace gitea {
class Client;
}
namespace github {
class Client;
}
namespace store {
class Store;
}

namespace mirror {

class History;
class Repositories;

// Everything a run uses besides its mirror; it must outlive the runs.
struct SyncSetup {
  store::Store* store = nullptr;
  const Repositories* repos = nullptr;
  const gitea::Client* gitea = nullptr;    // none: nothing is pushed to Gitea
  const github::Client* github = nullptr;  // none: no GitHub look-ups, no fork
  std::string githubToken;
  std::string forkOwner;  // empty: no fork mirroring
  bool forkReleases = true;
  bool keepLocal = false;
  int64_t releaseLimit = 3;
  std::chrono::milliseconds runLimit = std::chrono::minutes(30);
  // How long kept refs live; zero keeps them for ever.
  std::chrono::seconds historyKeep{0};
  std::string dataDir = "data";  // release assets lie under dataDir/releases
  // The database is shared by several nodes: the paths in the release
  // ledger name the data directory of the node that wrote them, and are
  // used at their place under this node's (underDataDir).
  bool shared = false;
  // Where git reaches GitHub's repositories (the fork push), without a
  // trailing "/".
  std::string githubGitURL = "https://" + std::string(github::kWebHost);
  // How long to wait between looks for a fork that GitHub is still making.
  std::chrono::milliseconds forkPollInterval = std::chrono::seconds(4);
};

class SyncRun {
 public:
  enum class Outcome { kSucceeded, kFailed, kStopped };

  // force turns the reference-shrink guard off. leaseHolder: the node whose
  // lease the run holds, or none on a database of one node.
  SyncRun(const SyncSetup& setup, store::Mirror m, bool force,
          const store::NodeID* leaseHolder = nullptr);

  // Runs every step under a context derived from ctx with the run's time
  // limit. A step that fails because that limit passed is a failure; one
  // that ends because ctx ended is a stop.
  Outcome Run(const core::Context& ctx);

  // The kind of the error event of a failed run ("fetch_failed", ...);
  // empty for the other outcomes.
  const std::string& failedKind() const { return failedKind_; }

 private:
  // A failed step: recorded, or a stop when the caller has gone.
  Outcome fail(std::string_view kind, const core::Status& err);
  Outcome finishError(std::string_view kind, const core::Status& err);
  Outcome stop();
  // The record's status columns, or only its next run time; under the
  // lease, when there is one (kNotFound once it is lost).
  core::Status storeStatus();
  core::Status storeNextRun(const core::Time& t);
  // Whether the run goes on after a write-back that gave s: false once the
  // lease is lost (logged with lostText), true otherwise (a failure of
  // another kind is logged and the run goes on).
  bool stored(const core::Status& s, std::string_view lostText);
  bool upstreamGone(const core::Context& ctx) const;
  // The targets' kept refs into the bare repository, from the fork and
  // from Gitea, those of them that this run pushes to.
  core::Status fetchKept(const core::Context& ctx);
  // The refs a run kept: their rows, the "history_kept" event, a log line.
  void recordKept(std::vector<store::HistoryEntry> kept);
  void expireHistory(const core::Context& ctx, History& history);
  bool forkEnabled() const;

  const SyncSetup& setup_;
  store::Mirror m_;
  const bool force_;
  const store::NodeID* holder_;
  core::Context caller_ = core::Context::Background();
  std::string failedKind_;
};

}  // namespace mirror
