// MirrorList: the rendered body of GET /api/v1/mirrors, kept for as long as
// the store's mirrors stay unchanged (Store::MirrorsVersion), so that busy
// readers of the listing cost neither a table scan nor a JSON rendering per
// request. Every write through the store makes the next read render afresh;
// a kept body is also dropped after kMaxAge, so changes made to the database
// from outside this process (by hand, or by another node on a shared
// PostgreSQL database) show within a second.
//
// Safe for concurrent use; the lock is held only to swap the kept body.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/status.h"

namespace store {
class Store;
}

namespace api {

class MirrorList {
 public:
  // {"mirrors":[...]} plus the closing newline, for the mirrors as they are
  // now; the store's error when they cannot be read.
  core::Result<std::shared_ptr<const std::string>> Body(store::Store& st);

  static constexpr std::chrono::milliseconds kMaxAge{1000};

 private:
  std::mutex mu_;
  uint64_t version_ = 0;
  std::chrono::steady_clock::time_point renderedAt_;
  std::shared_ptr<const std::string> body_;  // null: nothing kept
};

}  // namespace api
