// Inside of mirror::Engine: the lock table and the sync run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/status.h"
#include "mirror/engine.h"
#include "mirror/mirror_lock.h"
#include "mirror/repo.h"
#include "store/records.h"

namespace mirror {

struct Engine::Impl {
  explicit Impl(EngineOptions o);

  EngineOptions opts;
  Repositories repos;

  std::mutex mu;  // guards locks
  std::map<int64_t, std::shared_ptr<MirrorLock>> locks;

  std::mutex queuedMu;
  std::condition_variable queuedCv;
  int queuedRuns = 0;  // detached runs of Queue still going

  std::shared_ptr<MirrorLock> lockFor(int64_t id);

  // A whole run: lock, then run.
  void sync(const core::Context& c, store::Mirror m, bool force);
  // A detached run of Queue, from the lock wait to the end.
  void runQueued(MirrorLock& lock);
  // The run proper, with m's lock held.
  void run(const core::Context& c, store::Mirror& m, bool force);
  void finishError(store::Mirror& m, std::string_view kind, const core::Status& err);
  void locked(const store::Mirror& m);
  bool upstreamGone(const core::Context& ctx, const store::Mirror& m);
  bool forkEnabled() const;
};

}  // namespace mirror
