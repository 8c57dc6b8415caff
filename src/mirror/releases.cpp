#include "mirror/releases.h"

#include <fmt/format.h>
#include <unistd.h>

#include <memory>

#include "core/log.h"
#include "http/reader.h"
#include "mirror/fork.h"
#include "mirror/paths.h"
#include "mirror/repo.h"
#include "store/store.h"

namespace mirror {
namespace {

// The directory part of a path built by joinPath, or empty.
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Removes the file at path and then, when that worked, its directory if
// it has become empty.
void removeFileAndEmptyDir(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return;
  if (std::string dir = dirOf(path); !dir.empty()) ::rmdir(dir.c_str());
}

// A refusal that ends the uploads of the current release for this run:
// GitHub's rate limits and abuse detection answer 403 or 429.
bool refusesUploads(std::string_view text) {
  return text.find("403") != std::string_view::npos || text.find("429") != std::string_view::npos;
}

}  // namespace

ReleaseBackup::ReleaseBackup(const SyncSetup& setup, const store::Mirror& m,
                             const core::Context& caller)
    : setup_(setup), m_(m), caller_(caller) {}

bool ReleaseBackup::syncReleases(const core::Context& ctx) {
  if (setup_.github == nullptr || !isGitHubSource(m_)) return true;
  const github::Client& gh = *setup_.github;
  auto listed = gh.ListReleases(ctx, m_.Owner, m_.Repo, setup_.releaseLimit);
  if (!listed.ok()) {
    if (caller_.Done()) return false;
    setup_.store->AddEvent(m_.ID, "error", "release_list_failed",
                           setup_.repos->redact(listed.status().message()));
    return true;
  }
  const std::vector<github::Release>& releases = *listed;
  streaming_ = !setup_.forkOwner.empty() && setup_.forkReleases && !setup_.keepLocal;

  if (!streaming_) {
    // Every file the ledger names belongs to its asset, in the window or
    // not (pruning removes the others' files at the end of this run).
    auto rows = setup_.store->ListAssets(m_.ID);
    if (!rows.ok()) {
      core::Logf("ferncot: check assets of mirror {}: {}", m_.ID, rows.status().message());
      return true;
    }
    for (const auto& r : *rows) {
      if (!r.Path.empty()) claimed_.emplace(here(r.Path), r.AssetID);
    }
  }

  for (const auto& rel : releases) {
    for (const auto& a : rel.Assets) {
      auto row = setup_.store->GetAsset(m_.ID, a.ID);
      if (!row.ok()) {
        core::Logf("ferncot: check asset {}: {}", a.ID, row.status().message());
        continue;
      }
      if (row->has_value() && (*row)->UploadedAt.has_value()) continue;
      if (row->has_value() && !(*row)->Path.empty()) (*row)->Path = here((*row)->Path);
      const Next next = streaming_ ? streamAsset(ctx, rel.TagName, a, *row)
                                   : downloadAsset(ctx, rel.TagName, a, *row);
      if (next == Next::kStop) return false;
      if (next == Next::kRelease) break;
    }
  }

  if (downloaded_ > 0) {
    setup_.store->AddEvent(m_.ID, "info", "release_assets",
                           fmt::format("downloaded {} release asset(s)", downloaded_));
  }
  if (streaming_ && (streamed_ > 0 || failed_ > 0)) {
    setup_.store->AddEvent(
        m_.ID, "info", "release_upload",
        fmt::format("streamed {} asset(s) to {}, {} failed", streamed_, setup_.forkOwner, failed_));
  }
  if (caller_.Done()) return false;
  pruneOldReleases(ctx, releases);
  if (caller_.Done()) return false;
  pruneLocalOutsideWindow(releases);
  return true;
}

ReleaseBackup::Next ReleaseBackup::failure(std::string_view kind, const core::Status& err) {
  if (caller_.Done()) return Next::kStop;
  ++failed_;
  setup_.store->AddEvent(m_.ID, "error", kind, setup_.repos->redact(err.message()));
  return Next::kAsset;
}

core::Result<int64_t> ReleaseBackup::forkRelease(const core::Context& ctx, const std::string& tag) {
  if (auto it = forkReleases_.find(tag); it != forkReleases_.end()) return it->second;
  const github::Client& gh = *setup_.github;
  const std::string name = forkRepoName(m_);
  auto id = gh.EnsureRelease(ctx, setup_.forkOwner, name, tag, tag);
  if (!id.ok()) return id.status();
  forkReleases_.emplace(tag, *id);
  // A failed listing leaves the set empty: every asset is then uploaded,
  // and one that is there already is refused by name.
  auto& assets = forkAssets_[*id];
  if (auto listed = gh.ListReleaseAssets(ctx, setup_.forkOwner, name, *id); listed.ok()) {
    for (auto& fa : *listed) assets[fa.Name] = std::move(fa);
  }
  return *id;
}

ReleaseBackup::Next ReleaseBackup::streamAsset(const core::Context& ctx, const std::string& tag,
                                               const github::Asset& a,
                                               const std::optional<store::ReleaseAsset>& row) {
  const github::Client& gh = *setup_.github;
  const std::string& owner = setup_.forkOwner;
  const std::string name = forkRepoName(m_);

  auto rel = forkRelease(ctx, tag);
  if (!rel.ok()) return failure("release_create_failed", rel.status());
  auto& onFork = forkAssets_[*rel];
  if (auto it = onFork.find(a.Name); it != onFork.end()) {
    if (it->second.State == "uploaded" && it->second.Size == a.Size) {
      markAssetDone(row, tag, a.ID, a.Name, a.Size);
      ++streamed_;
      return Next::kAsset;
    }
    // Left by an upload that broke off: not the asset, and in the way of it.
    if (auto s = gh.DeleteAsset(ctx, owner, name, it->second.ID); !s) {
      return failure("release_upload_failed", s);
    }
    onFork.erase(it);
  }

  // The bytes: the file of an earlier download, else the source's stream.
  // The declared size is the file's, the download's length or the listed
  // size, in that order.
  std::unique_ptr<http::Reader> source;
  int64_t size = 0;
  if (row.has_value() && !row->Path.empty()) {
    if (auto f = http::FileReader::Open(row->Path); f.ok()) {
      size = (*f)->size();
      source = std::move(*f);
    }
  }
  if (!source) {
    auto opened = gh.OpenAsset(ctx, m_.Owner, m_.Repo, a.ID);
    if (!opened.ok()) return failure("release_download_failed", opened.status());
    size = opened->length >= 0 ? opened->length : a.Size;
    source = std::move(opened->body);
  }
  auto up = gh.UploadAssetStream(ctx, owner, name, *rel, size, a.Name, *source);
  source.reset();
  if (!up.ok()) {
    if (failure("release_upload_failed", up.status()) == Next::kStop) return Next::kStop;
    return refusesUploads(up.status().message()) ? Next::kRelease : Next::kAsset;
  }
  onFork[a.Name] = github::Asset{*up, a.Name, size, "uploaded"};
  markAssetDone(row, tag, a.ID, a.Name, a.Size);
  ++streamed_;
  return Next::kAsset;
}

ReleaseBackup::Next ReleaseBackup::downloadAsset(const core::Context& ctx, const std::string& tag,
                                                 const github::Asset& a,
                                                 const std::optional<store::ReleaseAsset>& row) {
  const std::string path = claimPath(tag, a, row);
  auto n = setup_.github->DownloadAsset(ctx, m_.Owner, m_.Repo, a.ID, path);
  if (!n.ok()) return failure("release_download_failed", n.status());
  if (auto s = setup_.store->AddAsset(m_.ID, a.ID, tag, a.Name, path, *n); !s) {
    core::Logf("ferncot: record asset {}: {}", a.ID, s.message());
  } else {
    ++downloaded_;
  }
  return Next::kAsset;
}

void ReleaseBackup::markAssetDone(const std::optional<store::ReleaseAsset>& row,
                                  const std::string& tag, int64_t assetID, const std::string& name,
                                  int64_t size) {
  // Failures cost at most a repeated look at the fork on a later run.
  if (row.has_value()) {
    (void)setup_.store->MarkAssetUploaded(row->ID);
  } else {
    (void)setup_.store->AddAssetUploaded(m_.ID, assetID, tag, name, "", size);
  }
  if (row.has_value() && !row->Path.empty()) removeFileAndEmptyDir(row->Path);
}

std::string ReleaseBackup::releaseDir() const {
  return joinPath({setup_.dataDir, "releases", sanitize(m_.Owner), sanitize(m_.Repo)});
}

std::string ReleaseBackup::here(const std::string& stored) const {
  if (!setup_.shared) return stored;
  return underDataDir(stored, setup_.dataDir, "releases", 4);
}

std::string ReleaseBackup::localPath(std::string_view tag, std::string_view name) const {
  return joinPath({releaseDir(), sanitize(tag), sanitize(name)});
}

std::string ReleaseBackup::claimPath(const std::string& tag, const github::Asset& a,
                                     const std::optional<store::ReleaseAsset>& row) {
  if (row.has_value() && !row->Path.empty()) return row->Path;
  const std::string plain = localPath(tag, a.Name);
  std::string path = plain;
  // The asset id makes the name unique among the source's assets; the
  // counter only guards against a source asset named like such a variant.
  for (int n = 1;; ++n) {
    auto it = claimed_.find(path);
    if (it == claimed_.end() || it->second == a.ID) break;
    std::string variant = std::to_string(a.ID) + "-" + sanitize(a.Name);
    if (n > 1) variant = std::to_string(a.ID) + "-" + std::to_string(n) + "-" + sanitize(a.Name);
    path = joinPath({dirOf(plain), variant});
  }
  claimed_[path] = a.ID;
  return path;
}

}  // namespace mirror
