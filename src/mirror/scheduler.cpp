#include "mirror/scheduler.h"

#include <atomic>
#include <memory>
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

// The free worker slots of one Run, shared with the runs it started (which
// may outlive it).
class Scheduler::Slots {
 public:
  explicit Slots(int64_t n) : free_(n) {}
  bool TryTake() {
    int64_t f = free_.load();
    while (f > 0) {
      if (free_.compare_exchange_weak(f, f - 1)) return true;
    }
    return false;
  }
  void Give() { free_.fetch_add(1); }

 private:
  std::atomic<int64_t> free_;
};

Scheduler::Scheduler(store::Store& store, Engine& engine, int64_t workers,
                     std::chrono::milliseconds period)
    : Scheduler(
          store,
          [&engine](const core::Context& ctx, store::Mirror m) { engine.Sync(ctx, std::move(m)); },
          workers, period) {}

Scheduler::Scheduler(store::Store& store, RunFunc run, int64_t workers,
                     std::chrono::milliseconds period)
    : store_(store), run_(std::move(run)), workers_(workers < 1 ? 1 : workers), period_(period) {}

void Scheduler::Run(const core::Context& ctx) {
  auto slots = std::make_shared<Slots>(workers_);
  auto next = core::Clock::now() + period_;
  for (;;) {
    if (!ctx.SleepFor(next - core::Clock::now())) return;
    tick(ctx, slots);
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

void Scheduler::tick(const core::Context& ctx, const std::shared_ptr<Slots>& slots) {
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
