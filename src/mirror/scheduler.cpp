#include "mirror/scheduler.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/time.h"
#include "mirror/engine.h"
#include "store/store.h"

namespace mirror {
namespace {

constexpr int kDuePerTick = 20;

}  // namespace

// The free worker slots, shared with the runs' threads. Taking never waits.
class Scheduler::Slots {
 public:
  explicit Slots(int64_t n) : size_(n), free_(n) {}
  bool TryTake() {
    std::lock_guard lk(mu_);
    if (free_ == 0) return false;
    free_--;
    return true;
  }
  void Give() {
    std::lock_guard lk(mu_);
    free_++;
    cv_.notify_all();
  }
  // Until every slot is back, or ctx ends.
  bool WaitAll(const core::Context& ctx) {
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
                     std::chrono::milliseconds period)
    : Scheduler(
          store,
          [&engine](const core::Context& ctx, store::Mirror m) { engine.Sync(ctx, std::move(m)); },
          workers, period) {}

Scheduler::Scheduler(store::Store& store, RunFunc run, int64_t workers,
                     std::chrono::milliseconds period)
    : store_(store),
      run_(std::move(run)),
      period_(period),
      slots_(std::make_shared<Slots>(workers < 1 ? 1 : workers)) {}

void Scheduler::Run(const core::Context& ctx) {
  auto next = core::Clock::now() + period_;
  for (;;) {
    if (!ctx.SleepFor(next - core::Clock::now())) return;
    tick(ctx);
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

bool Scheduler::Wait(const core::Context& ctx) { return slots_->WaitAll(ctx); }

void Scheduler::tick(const core::Context& ctx) {
  const std::shared_ptr<Slots>& slots = slots_;
  auto due = store_.DueMirrors(core::Now(), kDuePerTick);
  if (!due) {
    core::Logf("ferncot: due mirrors: {}", due.status().message());
    return;
  }
  for (store::Mirror& m : *due) {
    if (ctx.Done()) return;
    if (!slots->TryTake()) continue;  // stays due for a later tick
    if (auto s = store_.SetNextRun(m.ID, core::Now().AddSeconds(m.IntervalSeconds)); !s) {
      core::Logf("ferncot: schedule mirror {}: {}", m.ID, s.message());
      slots->Give();
      continue;
    }
    const int64_t id = m.ID;
    try {
      std::thread([run = run_, ctx, slots, m = std::move(m)]() mutable {
        struct GiveBack {
          Slots& s;
          ~GiveBack() { s.Give(); }
        } give{*slots};
        run(ctx, std::move(m));
      }).detach();
    } catch (const std::system_error& e) {
      slots->Give();
      core::Logf("ferncot: start sync of mirror {}: {}", id, e.what());
    }
  }
}

}  // namespace mirror
