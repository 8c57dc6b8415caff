// MirrorLock: one mirror's lock, a single slot that keeps two sync runs of
// the same mirror from overlapping within the process, plus the one
// API-requested run that may wait for it (Engine::Queue).
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "store/records.h"

namespace mirror {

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
  bool busy_ = false;  // guarded by mu_
  struct Queued {
    store::Mirror m;
    bool force = false;
  };
  std::optional<Queued> queued_;  // guarded by mu_
};

// Holds a taken MirrorLock and unlocks it on every way out.
class HeldLock {
 public:
  explicit HeldLock(MirrorLock& l) : l_(l) {}
  ~HeldLock() { l_.Unlock(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  MirrorLock& l_;
};

}  // namespace mirror
