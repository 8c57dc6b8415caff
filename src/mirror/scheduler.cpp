#include "mirror/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/time.h"
#include "mirror/engine.h"
#include "mirror/node.h"
#include "store/store.h"

namespace mirror {
namespace {

constexpr int kDuePerTick = 20;
// Due mirrors read per tick and live node on a shared database: this
// node's share of them, with room for an uneven split.
constexpr int kReadPerNode = 2 * kDuePerTick;
constexpr int kMostRead = 500;

}  // namespace

// The free worker slots, shared with the runs' threads. Taking never waits.
class Scheduler::Slots {
 public:
  explicit Slots(int64_t n) : size_(n), free_(n) {}
  bool tryTake() {
    std::lock_guard lk(mu_);
    if (free_ == 0) return false;
    free_--;
    return true;
  }
  void give() {
    std::lock_guard lk(mu_);
    free_++;
    cv_.notify_all();
  }
  // Until every slot is back, or ctx ends.
  bool waitAll(const core::Context& ctx) {
    core::Context::Subscription sub = core::NotifyOnDone(ctx, mu_, cv_);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return free_ == size_ || ctx.Done(); });
    return free_ == size_;
  }

 private:
  const int64_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;  // guarded by mu_
};

Scheduler::Scheduler(store::Store& store, Engine& engine, int64_t workers,
                     std::chrono::milliseconds period, const Node* node)
    : Scheduler(
          store,
          [&engine](const core::Context& ctx, store::Mirror m) { engine.Sync(ctx, std::move(m)); },
          workers, period, node) {}

Scheduler::Scheduler(store::Store& store, RunFunc run, int64_t workers,
                     std::chrono::milliseconds period, const Node* node)
    : store_(store),
      run_(std::move(run)),
      period_(period),
      node_(node),
      steal_(std::chrono::ceil<std::chrono::seconds>(4 * period)),
      slots_(std::make_shared<Slots>(workers < 1 ? 1 : workers)) {}

void Scheduler::Run(const core::Context& ctx) {
  auto next = core::Clock::now() + period_;
  for (;;) {
    if (!ctx.SleepFor(next - core::Clock::now())) return;
    if (node_) {
      tickShared(ctx);
    } else {
      tick(ctx);
    }
    if (tickHook_) tickHook_();
    // Ticks missed while this one was handled collapse into one, due at
    // once; after it the period's grid goes on.
    const auto now = core::Clock::now();
    if (next + period_ <= now) {
      next += (now - next) / period_ * period_;
    } else {
      next += period_;
    }
  }
}

bool Scheduler::Wait(const core::Context& ctx) { return slots_->waitAll(ctx); }

void Scheduler::tick(const core::Context& ctx) {
  const std::shared_ptr<Slots>& slots = slots_;
  auto due = store_.DueMirrors(core::Now(), kDuePerTick);
  if (!due) {
    core::Logf("ferncot: due mirrors: {}", due.status().message());
    return;
  }
  for (store::Mirror& m : *due) {
    if (ctx.Done()) return;
    if (!slots->tryTake()) continue;  // stays due for a later tick
    if (auto s = store_.SetNextRun(m.ID, core::Now().AddSeconds(m.IntervalSeconds)); !s) {
      core::Logf("ferncot: schedule mirror {}: {}", m.ID, s.message());
      slots->give();
      continue;
    }
    start(ctx, std::move(m));
  }
}

void Scheduler::start(const core::Context& ctx, store::Mirror m) {
  const std::shared_ptr<Slots>& slots = slots_;
  const int64_t id = m.ID;
  try {
    std::thread([run = run_, ctx, slots, m = std::move(m)]() mutable {
      struct GiveBack {
        Slots& s;
        ~GiveBack() { s.give(); }
      } give{*slots};
      run(ctx, std::move(m));
    }).detach();
  } catch (const std::system_error& e) {
    slots->give();
    core::Logf("ferncot: start sync of mirror {}: {}", id, e.what());
  }
}

void Scheduler::tickShared(const core::Context& ctx) {
  const core::Time now = core::Now();
  if (auto back = store_.ReclaimExpiredLeases(now); !back.ok()) {
    // The database is out of reach, most likely: the tick is lost.
    core::Logf("ferncot: reclaim leases: {}", back.status().message());
    return;
  } else if (!back->empty()) {
    core::Logf("ferncot: {} mirror(s) whose runs were cut off are due again", back->size());
  }
  const std::vector<std::string> live = node_->Live();
  const int read =
      std::min<int>(kMostRead, kReadPerNode * static_cast<int>(std::max<size_t>(1, live.size())));
  auto due = store_.DueMirrors(now, read);
  if (!due) {
    core::Logf("ferncot: due mirrors: {}", due.status().message());
    return;
  }
  // This node's own first, earliest first; then those no node took in time.
  const core::Time stale = now.AddSeconds(-steal_.count());
  std::vector<store::Mirror*> order, strays;
  for (auto& m : *due) {
    if (node_->Owns(m.ID, live)) {
      order.push_back(&m);
    } else if (m.NextRunAt && *m.NextRunAt < stale) {
      strays.push_back(&m);
    }
  }
  order.insert(order.end(), strays.begin(), strays.end());
  int started = 0;
  for (store::Mirror* m : order) {
    if (started == kDuePerTick || ctx.Done()) return;
    if (!slots_->tryTake()) continue;  // stays due for a later tick
    auto claimed = store_.ClaimDue(m->ID, now, core::Now().AddSeconds(m->IntervalSeconds));
    if (!claimed.ok() || !*claimed) {
      if (!claimed.ok()) {
        core::Logf("ferncot: schedule mirror {}: {}", m->ID, claimed.status().message());
      }
      slots_->give();
      continue;
    }
    started++;
    start(ctx, std::move(*m));
  }
}

}  // namespace mirror
