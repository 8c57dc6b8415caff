/*
 * Keeps leases alive with two threads that share held_ under mu_. Take adds an entry once the
 * database grants the lease, renewLoop moves its validUntil forward, watchLoop cancels the entry
 * when that moment passes, and dropping the Held removes it. Store calls are made without mu_
 * held, so a statement that hangs cannot keep the watcher from ending a run.
 */
#include "mirror/leases.h"

#include <algorithm>

#include "core/log.h"
#include "store/store.h"

namespace mirror {

Leases::Leases(store::Store& store, store::NodeID node, LeaseOptions opts)
    : store_(store), node_(std::move(node)), opts_(opts) {
  renewer_ = std::thread([this] { renewLoop(); });
  watcher_ = std::thread([this] { watchLoop(); });
}

// Held refers back to this object, so each one must be dropped before this runs. Joining the
// renewer waits for a RenewLeases still under way.
Leases::~Leases() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  renewer_.join();
  watcher_.join();
}

Leases::Held::~Held() { owner_.release(id_); }

Leases::Outcome Leases::Take(const core::Context& ctx, int64_t mirrorID,
                             core::Clock::time_point until, std::unique_ptr<Held>& out) {
  const int64_t ttl = opts_.ttl.count();
  bool reported = false;
  for (;;) {
    if (ctx.Done()) return Outcome::kCanceled;
    // Read before the statement goes out, so the local end is counted from no later than the
    // database's own start: with the defaults, a lease asked for at 0 s is given up at 12 s.
    const auto sent = core::Clock::now();
    auto got = store_.TakeLease(mirrorID, node_, ttl);
    if (got.ok() && *got) {
      // Built on Background, not on ctx: the caller's cancellation does not reach the lease's
      // context, so a run has to heed both.
      auto [lctx, cancel] = core::Context::WithCancel(core::Context::Background());
      Entry e{std::move(cancel), core::Clock::now(), sent + opts_.ttl - opts_.margin};
      {
        std::lock_guard lk(mu_);
        held_[mirrorID] = std::move(e);
      }
      // Wakes the watcher, which may be waiting without a deadline or for a later one.
      cv_.notify_all();
      out.reset(new Held(*this, mirrorID, lctx));
      return Outcome::kTaken;
    }
    if (!got.ok() && !reported) {
      core::Logf("ferncot: mirror {} take lease: {}", mirrorID, got.status().message());
      reported = true;
    }
    const auto now = core::Clock::now();
    if (now >= until) return Outcome::kTimedOut;
    // Cut to the time left, so that one last try falls at the deadline: with 200 ms left and a
    // poll of 500 ms it sleeps 200 ms.
    if (!ctx.SleepFor(std::min<core::Clock::duration>(opts_.poll, until - now))) {
      return Outcome::kCanceled;
    }
  }
}

void Leases::release(int64_t id) {
  {
    std::lock_guard lk(mu_);
    auto it = held_.find(id);
    if (it == held_.end()) return;
    it->second.cancel();
    // Erased before the row is released; otherwise a renewal in between could miss the row and log
    // a normal end as a takeover.
    held_.erase(it);
  }
  // A lease that cannot be released expires by itself; another node then
  // runs the mirror once more than needed, which does no harm.
  if (auto st = store_.ReleaseLease(id, node_); !st.ok()) {
    core::Logf("ferncot: mirror {} release lease: {}", id, st.message());
  }
}

void Leases::lose(int64_t id, Entry& e, const char* why) {
  if (e.lost) return;
  e.lost = true;
  core::Logf("ferncot: mirror {}: lease {}; stopping its run", id, why);
  e.cancel();
}

void Leases::renewLoop() {
  const int64_t ttl = opts_.ttl.count();
  std::unique_lock lk(mu_);
  for (;;) {
    // Only stopping_ ends this wait early; the notifications meant for the watcher do not shorten
    // the interval.
    if (cv_.wait_for(lk, opts_.renewEvery, [&] { return stopping_; })) return;
    if (held_.empty()) continue;
    lk.unlock();
    const auto sent = core::Clock::now();
    auto renewed = store_.RenewLeases(node_, ttl);
    lk.lock();
    if (!renewed.ok()) {
      // The watch gives the leases up when this goes on for too long.
      if (!renewFailing_) core::Logf("ferncot: renew leases: {}", renewed.status().message());
      renewFailing_ = true;
      continue;
    }
    if (renewFailing_) core::Logf("ferncot: renew leases works again");
    renewFailing_ = false;
    for (auto& [id, e] : held_) {
      if (std::find(renewed->begin(), renewed->end(), id) != renewed->end()) {
        // A lease taken while this renewal was under way may already end later: sent at 11 s it
        // ends at 23 s, and a renewal sent at 10 s must not pull that back to 22 s.
        e.validUntil = std::max(e.validUntil, sent + opts_.ttl - opts_.margin);
      } else if (e.takenAt < sent) {
        // Taken before this renewal began, so it should have been renewed:
        // it expired and another node has it now.
        lose(id, e, "taken over by another node");
      }
    }
    cv_.notify_all();
  }
}

void Leases::watchLoop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    const auto now = core::Clock::now();
    auto next = core::Clock::time_point::max();
    for (auto& [id, e] : held_) {
      if (e.lost) continue;
      if (e.validUntil <= now) {
        lose(id, e, "not renewed in time");
      } else {
        next = std::min(next, e.validUntil);
      }
    }
    if (next == core::Clock::time_point::max()) {
      // No lease left to watch, so only a notification from Take, a renewal or the destructor ends
      // this wait.
      cv_.wait(lk);
    } else {
      cv_.wait_until(lk, next);
    }
  }
}

}  // namespace mirror
