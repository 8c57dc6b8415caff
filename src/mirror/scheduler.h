// mirror::Scheduler: every 15 seconds hands the due mirrors (at most 20 per
// tick) to a bounded pool of workers, moving each mirror's next run time
// forward as it hands it over. A mirror that finds no free worker stays
// due. Run blocks until its context ends and returns then at once, without
// waiting for the runs it started (they get the same context); Wait waits
// for them.
//
// Run is called once, from one thread; the runs execute on threads of
// their own. Wait may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/context.h"
#include "store/records.h"

namespace store {
class Store;
}

namespace mirror {

class Engine;

class Scheduler {
 public:
  // What a worker does with a due mirror: Engine::Sync in the service.
  using RunFunc = std::function<void(const core::Context&, store::Mirror)>;

  Scheduler(store::Store& store, Engine& engine, int64_t workers,
            std::chrono::milliseconds period = std::chrono::seconds(15));
  Scheduler(store::Store& store, RunFunc run, int64_t workers,
            std::chrono::milliseconds period = std::chrono::seconds(15));

  // Polls until ctx ends; returns at once then, without waiting for runs.
  void Run(const core::Context& ctx);

  // Waits until every run handed out has returned and given its slot back, or
  // ctx ends; true when none is left.
  bool Wait(const core::Context& ctx);

  // Called on Run's thread after each tick has handed out what it could,
  // before the wait for the next one: lets a test see ticks happen, or hold
  // the next one back, instead of guessing from the period. Set before Run.
  void SetTickHook(std::function<void()> hook) { tickHook_ = std::move(hook); }

 private:
  class Slots;
  void tick(const core::Context& ctx);

  store::Store& store_;
  RunFunc run_;
  std::chrono::milliseconds period_;
  std::function<void()> tickHook_;
  // The worker pool; shared with the runs' threads, which may outlive the
  // Scheduler.
  std::shared_ptr<Slots> slots_;
};

}  // namespace mirror
