// ReleaseBackup: the release step of a sync run of a GitHub source. It
// backs up the assets of the source's newest releases (the window), then
// prunes what lies outside the window.
//
// Two modes, fixed per run:
//   - streaming (a fork account, fork releases on, keep-local off): each
//     asset goes into the release of the same tag on the fork, byte stream
//     to byte stream: from the local file of an earlier download when there
//     is one, else straight from the source's download into the upload.
//     Nothing is held in memory or written to disk on the way.
//   - download: each asset is written below dataDir/releases.
// The ledger records what was handled, so that an uploaded asset is never
// transferred again.
//
// Two rules beyond the plain algorithm, both about what the ledger may
// claim:
//   - An asset counts as present on the fork only when it is complete
//     (state "uploaded", the source's size). A broken upload can leave an
//     asset of that name behind; it is deleted so that the upload can run,
//     instead of being recorded as uploaded and never sent again.
//   - Every asset keeps a file of its own. Names (or tags) that sanitise to
//     the same path would share one, and one asset's bytes would later be
//     uploaded under the other's name; the first keeps the plain path, a
//     later one gets "<asset id>-<name>" in the same tag directory (see
//     claimPath). Tag directories stay named after their tags, so the
//     pruning's sweep of stray directories keeps every file the window
//     still needs.
//
// A ReleaseBackup belongs to one run, on one thread, used once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/status.h"
#include "github/client.h"
#include "mirror/sync_run.h"
#include "store/records.h"

namespace mirror {

class ReleaseBackup {
 public:
  // caller is the context of whoever started the run: when it ends (the
  // service stops) the step stops too, without failure events for the
  // transfers that the stop broke off.
  ReleaseBackup(const SyncSetup& setup, const store::Mirror& m, const core::Context& caller);

  // Backs up the window's assets under ctx (the run's context), then
  // prunes. Outcomes are events and log lines. False when the step stopped
  // because the caller's context ended; nothing is pruned then.
  bool syncReleases(const core::Context& ctx);

 private:
  // What comes after one asset.
  enum class Next { kAsset, kRelease, kStop };

  Next streamAsset(const core::Context& ctx, const std::string& tag, const github::Asset& a,
                   const std::optional<store::ReleaseAsset>& row);
  Next downloadAsset(const core::Context& ctx, const std::string& tag, const github::Asset& a,
                     const std::optional<store::ReleaseAsset>& row);
  // A failed transfer step: an error event and one more failure, or a stop
  // when the caller has gone.
  Next failure(std::string_view kind, const core::Status& err);

  // The id of the fork's release of tag: found or created, and its assets
  // listed, once per run.
  core::Result<int64_t> forkRelease(const core::Context& ctx, const std::string& tag);
  void markAssetDone(const std::optional<store::ReleaseAsset>& row, const std::string& tag,
                     int64_t assetID, const std::string& name, int64_t size);

  // dataDir/releases/<owner>/<repo>, and an asset's plain path below it.
  std::string releaseDir() const;
  // Where a path of the ledger lies on this node.
  std::string here(const std::string& stored) const;
  std::string localPath(std::string_view tag, std::string_view name) const;
  // The file that asset a is downloaded to: the one its ledger row names,
  // else its plain path unless another asset holds that, else
  // "<id>-<name>" beside it. What it returns is held by a from then on.
  std::string claimPath(const std::string& tag, const github::Asset& a,
                        const std::optional<store::ReleaseAsset>& row);

  void pruneOldReleases(const core::Context& ctx, const std::vector<github::Release>& releases);
  void pruneLocalOutsideWindow(const std::vector<github::Release>& releases);

  const SyncSetup& setup_;
  const store::Mirror& m_;
  const core::Context caller_;
  bool streaming_ = false;

  int64_t downloaded_ = 0, streamed_ = 0, failed_ = 0;
  std::map<std::string, int64_t> forkReleases_;  // tag -> the fork's release id
  // The fork's release id -> its assets by name.
  std::map<int64_t, std::map<std::string, github::Asset>> forkAssets_;
  // Download mode: local path -> the asset id whose file it is.
  std::map<std::string, int64_t> claimed_;
};

}  // namespace mirror
