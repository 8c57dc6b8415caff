// mirror::Scheduler: every 15 seconds hands the due mirrors (at most 20 per
// tick) to a bounded pool of workers, moving each mirror's next run time
// forward as it hands it over. Run blocks until its context ends.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/context.h"

namespace store {
class Store;
}

namespace mirror {

class Engine;

class Scheduler {
 public:
  Scheduler(store::Store& store, Engine& engine, int64_t workers,
            std::chrono::milliseconds period = std::chrono::seconds(15));

  // Polls until ctx ends; returns at once then, without waiting for runs.
  void Run(const core::Context& ctx);

 private:
  store::Store& store_;
  Engine& engine_;
  int64_t workers_;
  std::chrono::milliseconds period_;
};

}  // namespace mirror
