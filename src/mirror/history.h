// History: what one sync run does so that no history is lost to a
// force-push. The fetch follows its source with forcing refspecs and
// pruning, so a branch the source rewrote, a tag it moved and a branch or
// tag it deleted would leave their old commits unreachable here, and the
// mirror push would make them unreachable on the target too. Every such old
// value is kept instead under the reserved namespace
//
//   refs/ferncot/overwritten/<UTC time>[-<n>]/<original ref name>
//
// (time as 20250301T080509Z; -2, -3, ... when a run of the same second kept
// something already), which the mirror push carries to its targets like any
// other ref. Kept refs are ordinary refs, so no gc ever drops their objects.
//
// A run calls Begin before its fetch and Keep after it, whatever the
// fetch's outcome. Begin reads the branches and tags from the repository's
// files (no git process) and leaves a copy in the repository; a run that
// ends before Keep (stopped, killed, the service gone) leaves that copy for
// the next run's Begin, which compares against it instead, so a half-done
// fetch loses nothing either. Keep compares the refs after the fetch with
// those before; a branch that moved is kept unless the fetch's own report
// (FetchReport) or, failing that, one `git merge-base --is-ancestor` says
// it was a fast-forward. Everything kept in a run is written by a single
// `git update-ref --stdin`. A first, an unchanged and a fast-forward run
// start no git process here.
//
// The fetch itself must not run git's automatic maintenance (it could prune
// the old objects before Keep); the run does that afterwards (Repositories::
// maintain), when the kept refs exist.
//
// One History per run and repository, used by one thread. The repository
// must not be changed by anything else meanwhile (the per-mirror lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/status.h"
#include "core/time.h"
#include "mirror/fetch_report.h"
#include "mirror/git.h"
#include "mirror/refs.h"
#include "store/records.h"

namespace mirror {

inline constexpr std::string_view kKeptNamespace = "refs/ferncot/overwritten/";

// The refspec that fetches a target's kept refs into the same names.
inline std::string keptRefspec() {
  const std::string ns(kKeptNamespace);
  return "+" + ns + "*:" + ns + "*";
}

class History {
 public:
  History(const GitOptions& git, std::string gitDir);

  // Notes the branches and tags as they stand before the fetch.
  core::Status Begin(const core::Context& ctx);

  // Keeps every old value that the fetch overwrote; report is the fetch's
  // standard error (empty when it failed). The entries kept (without ID
  // and MirrorID), sorted by original name; none when nothing was
  // overwritten. On failure nothing is kept and the note stays for the next
  // run.
  core::Result<std::vector<store::HistoryEntry>> Keep(const core::Context& ctx,
                                                      std::string_view report, core::Time now);

  // Deletes the kept refs of runs before cutoff; their names.
  core::Result<std::vector<std::string>> Expire(const core::Context& ctx, core::Time cutoff);

 private:
  core::Result<RefMap> read(const core::Context& ctx,
                            const std::vector<std::string_view>& prefixes) const;
  bool fastForward(const core::Context& ctx, const FetchReport& report, const std::string& ref,
                   const std::string& old, const std::string& now) const;
  std::string notePath() const;
  void dropNote() const;

  const GitOptions& git_;
  const std::string gitDir_;
  RefMap before_;
};

// The directory component of a run's kept refs at t: "20250301T080509Z".
std::string keptStamp(core::Time t);
// When the kept ref was made, from its name; absent for names of another
// form.
std::optional<core::Time> keptAt(std::string_view keptRef);

// The "history_kept" event's message: each ref with its old and new short
// ids.
std::string keptMessage(const std::vector<store::HistoryEntry>& kept);

}  // namespace mirror
