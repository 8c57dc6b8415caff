// The end of the release step: what lies outside the window of newest
// releases goes, on the fork and on local disk. Both prunings act only when
// the listing filled the window, so a source with fewer releases, or a
// short listing, loses nothing.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "core/log.h"
#include "mirror/fork.h"
#include "mirror/paths.h"
#include "mirror/releases.h"
#include "store/store.h"

namespace mirror {
namespace {

namespace fs = std::filesystem;

// Fork releases beyond the newest this many are never looked at.
constexpr int64_t kForkReleaseLimit = 100;

std::vector<std::string> windowTags(const std::vector<github::Release>& releases) {
  std::vector<std::string> tags;
  tags.reserve(releases.size());
  for (const auto& r : releases) tags.push_back(r.TagName);
  return tags;
}

}  // namespace

void ReleaseBackup::pruneOldReleases(const core::Context& ctx,
                                     const std::vector<github::Release>& releases) {
  if (setup_.forkOwner.empty() || !setup_.forkReleases ||
      static_cast<int64_t>(releases.size()) < setup_.releaseLimit) {
    return;
  }
  const std::vector<std::string> tags = windowTags(releases);
  const std::set<std::string> keep(tags.begin(), tags.end());
  const github::Client& gh = *setup_.github;
  const std::string name = forkRepoName(m_);
  auto onFork = gh.ListReleases(ctx, setup_.forkOwner, name, kForkReleaseLimit);
  if (!onFork.ok()) return;
  int deleted = 0;
  for (const auto& r : *onFork) {
    if (keep.count(r.TagName)) continue;
    if (auto s = gh.DeleteRelease(ctx, setup_.forkOwner, name, r.TagName); !s) {
      if (caller_.Done()) return;
      core::Logf("ferncot: prune release {}: {}", r.TagName, s.message());
      continue;
    }
    ++deleted;
  }
  if (deleted > 0) {
    setup_.store->AddEvent(m_.ID, "info", "release_pruned",
                           fmt::format("removed {} stale fork release(s), keeping newest {}",
                                       deleted, setup_.releaseLimit));
  }
}

void ReleaseBackup::pruneLocalOutsideWindow(const std::vector<github::Release>& releases) {
  if (static_cast<int64_t>(releases.size()) < setup_.releaseLimit) return;
  const std::vector<std::string> keep = windowTags(releases);
  store::Store::DeletedAssets gone = setup_.store->DeleteAssetsOutsideTags(m_.ID, keep);
  if (!gone.status.ok()) {
    core::Logf("ferncot: prune assets {}: {}", m_.ID, gone.status.message());
  }
  int files = 0;
  for (const auto& stored : gone.paths) {
    if (stored.empty()) continue;
    const std::string path = here(stored);
    if (::unlink(path.c_str()) == 0) ++files;
    const fs::path dir = fs::path(path).parent_path();
    if (!dir.empty()) ::rmdir(dir.c_str());
  }

  // Directories of tags outside the window that no row pointed to (an
  // interrupted download, a row gone already). Plain files stay, and so
  // does a symbolic link: it is no directory of ours.
  std::set<std::string> keepDirs;
  for (const auto& t : keep) keepDirs.insert(sanitize(t));
  std::error_code ec;
  fs::directory_iterator it(releaseDir(), ec);
  if (!ec) {
    std::vector<fs::path> stray;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      if (it->symlink_status(sec).type() == fs::file_type::directory &&
          !keepDirs.count(it->path().filename().string())) {
        stray.push_back(it->path());
      }
    }
    for (const auto& p : stray) fs::remove_all(p, ec);
  }

  if (!gone.paths.empty() || files > 0) {
    setup_.store->AddEvent(
        m_.ID, "info", "release_pruned_local",
        fmt::format("pruned {} asset row(s), {} local file(s) outside newest {} releases",
                    gone.paths.size(), files, setup_.releaseLimit));
  }
}

}  // namespace mirror
