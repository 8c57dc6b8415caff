/*
 * Guards the slot with a flag under mu_, not by holding the mutex, so waiters can also give up on
 * a timeout or an ended context. The queued request is separate state under the same mutex.
 */
#include "mirror/mirror_lock.h"

namespace mirror {

MirrorLock::Outcome MirrorLock::Lock(const core::Context& ctx, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lk(mu_);
    if (!busy_) {
      busy_ = true;
      return Outcome::kTaken;
    }
  }
  core::Context::Subscription sub = core::NotifyOnDone(ctx, mu_, cv_);
  std::unique_lock lk(mu_);
  bool free = cv_.wait_for(lk, timeout, [&] { return !busy_ || ctx.Done(); });
  // A free slot wins even when ctx has ended too.
  if (free && !busy_) {
    busy_ = true;
    return Outcome::kTaken;
  }
  return ctx.Done() ? Outcome::kCanceled : Outcome::kTimedOut;
}

void MirrorLock::Unlock() {
  {
    std::lock_guard lk(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

bool MirrorLock::Enqueue(store::Mirror m, bool force) {
  std::lock_guard lk(mu_);
  if (queued_) {
    queued_->m = std::move(m);
    queued_->force = queued_->force || force;
    return false;
  }
  queued_ = Queued{std::move(m), force};
  return true;
}

std::pair<store::Mirror, bool> MirrorLock::TakeQueued() {
  std::lock_guard lk(mu_);
  // Needs a waiting request: call it once for each Enqueue that returned true. Emptying queued_
  // makes the next Enqueue return true again.
  Queued q = std::move(*queued_);
  queued_.reset();
  return {std::move(q.m), q.force};
}

}  // namespace mirror
