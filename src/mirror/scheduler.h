// mirror::Scheduler: every 15 seconds hands the due mirrors (at most 20 per
// tick) to a bounded pool of workers, moving each mirror's next run time
// forward as it hands it over. A mirror that finds no free worker stays
// due. Run blocks until its context ends and returns then at once, without
// waiting for the runs it started (they get the same context); Wait waits
// for them.
//
// On a database that several nodes share (a Node given), each node's
// scheduler polls on its own: a tick first makes due again the mirrors whose
// leases expired (their node died or lost the database mid-run), then
// offers the due mirrors this node owns (Node::Owns), at most 20, and hands
// each over only when the database's next run time moves forward for this
// node (Store::ClaimDue), so that a due mirror is handed to one node. With
// room left it also takes mirrors that no node has taken for `steal` past
// their time (the nodes' views of who is live may disagree for a moment, or
// the owner is busy). The leases keep runs apart; the hashing keeps each
// mirror's repository on one node.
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
class Node;

class Scheduler {
 public:
  // What a worker does with a due mirror: Engine::Sync in the service.
  using RunFunc = std::function<void(const core::Context&, store::Mirror)>;

  Scheduler(store::Store& store, Engine& engine, int64_t workers,
            std::chrono::milliseconds period = std::chrono::seconds(15),
            const Node* node = nullptr);
  Scheduler(store::Store& store, RunFunc run, int64_t workers,
            std::chrono::milliseconds period = std::chrono::seconds(15),
            const Node* node = nullptr);

  // How long past its time a due mirror waits for its owner before any node
  // takes it; four periods unless set before Run.
  void SetSteal(std::chrono::seconds steal) { steal_ = steal; }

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
  void tickShared(const core::Context& ctx);
  // Hands m, with a slot taken, to a thread of its own.
  void start(const core::Context& ctx, store::Mirror m);

  store::Store& store_;
  RunFunc run_;
  std::chrono::milliseconds period_;
  std::function<void()> tickHook_;
  const Node* node_;
  std::chrono::seconds steal_;
  // The worker pool; shared with the runs' threads, which may outlive the
  // Scheduler.
  std::shared_ptr<Slots> slots_;
};

}  // namespace mirror
