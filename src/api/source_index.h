// SourceIndex: which enabled mirrors have a given repository as their
// source, for the webhook endpoints, which learn of a push by the
// repository's URLs (webhook/identity.h).
//
// The index maps each enabled mirror's source identity to its id. It is
// built from one reading of the mirrors and kept while the store's mirrors
// stay unchanged (Store::MirrorsVersion), so a delivery costs a hash lookup
// per URL of its payload rather than a reading of every mirror; a flood of
// deliveries costs one reading between two writes to the mirrors. As with
// the mirror listing (api/mirror_list.h), a kept index is also dropped after
// kMaxAge, so changes made from outside this process show within a second.
// Callers read each matched mirror again before they act on it: the index
// only narrows the search.
//
// Safe for concurrent use; the lock is held only to swap the kept index.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/status.h"
#include "webhook/identity.h"

namespace store {
class Store;
}

namespace api {

class SourceIndex {
 public:
  // Ids of the enabled mirrors whose source is one of repos, ascending and
  // without repeats; the store's error when the mirrors cannot be read.
  core::Result<std::vector<int64_t>> Mirrors(store::Store& st,
                                             const std::vector<webhook::RepoIdentity>& repos);

  static constexpr std::chrono::milliseconds kMaxAge{1000};

 private:
  // "host/owner/repo" to the ids of the mirrors of that source.
  using Index = std::unordered_map<std::string, std::vector<int64_t>>;

  core::Result<std::shared_ptr<const Index>> current(store::Store& st);

  std::mutex mu_;
  uint64_t version_ = 0;
  std::chrono::steady_clock::time_point builtAt_;
  std::shared_ptr<const Index> index_;  // null: nothing kept
};

}  // namespace api
