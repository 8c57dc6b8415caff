// Inside of mirror::Engine: the per-mirror locks and the sync run.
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
#include "mirror/repo.h"
#include "store/records.h"

namespace mirror {

// One mirror's lock: a single slot, plus the one API run that may wait for
// it (Engine::Queue). Safe for concurrent use.
class MirrorLock {
 public:
  enum class Outcome { kTaken, kCanceled, kTimedOut };

  // Takes the slot at once when it is free; otherwise waits until it is
  // free, ctx ends, or timeout passes.
  Outcome Lock(const core::Context& ctx, std::chrono::milliseconds timeout);
  void Unlock();

  // Records an API run of m. True when the caller must start it; false
  // when it was merged into the run already waiting (which takes the newer
  // record and runs forced if either request asked for it).
  bool Enqueue(store::Mirror m, bool force);
  // Hands the waiting API run over to its task.
  std::pair<store::Mirror, bool> TakeQueued();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  struct Queued {
    store::Mirror m;
    bool force = false;
  };
  std::optional<Queued> queued_;
};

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
