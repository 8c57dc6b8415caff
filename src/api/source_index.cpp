#include "api/source_index.h"

#include <algorithm>

#include "store/store.h"

namespace api {

namespace {

// A host has no "/", so the key is unambiguous.
std::string keyOf(const webhook::RepoIdentity& id) { return id.host + "/" + id.path; }

}  // namespace

core::Result<std::shared_ptr<const SourceIndex::Index>> SourceIndex::current(store::Store& st) {
  // Read before the mirrors: a write that lands while they are read leaves
  // a version behind it, so the index built below is replaced next time.
  const uint64_t version = st.MirrorsVersion();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu_);
    if (index_ && version_ == version && now - builtAt_ < kMaxAge) return index_;
  }
  auto list = st.ListMirrors();
  if (!list.ok()) return list.status();
  auto index = std::make_shared<Index>();
  for (const auto& m : *list) {
    if (!m.Enabled) continue;
    if (auto id = webhook::IdentityOf(m.SourceURL)) (*index)[keyOf(*id)].push_back(m.ID);
  }
  std::lock_guard lk(mu_);
  if (!index_ || version >= version_) {
    index_ = index;
    version_ = version;
    builtAt_ = now;
  }
  return std::shared_ptr<const Index>(std::move(index));
}

core::Result<std::vector<int64_t>> SourceIndex::Mirrors(
    store::Store& st, const std::vector<webhook::RepoIdentity>& repos) {
  auto index = current(st);
  if (!index.ok()) return index.status();
  std::vector<int64_t> ids;
  for (const auto& r : repos) {
    auto it = (*index)->find(keyOf(r));
    if (it != (*index)->end()) ids.insert(ids.end(), it->second.begin(), it->second.end());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace api
