// mirror::Leases: the per-mirror lock across the nodes that share a
// database. A run takes its mirror's lease (a row in the database, with an
// end on the database's clock) after the in-process MirrorLock, holds it for
// as long as it lasts and releases it at its end; another node takes a lease
// only once it is released or has expired.
//
// One thread renews all of this node's leases with one statement every
// renewEvery; each renewal that succeeds extends a lease to ttl after the
// moment it was sent. A second thread watches the leases' ends by this
// process's steady clock: a lease that was not renewed in time is given up
// `margin` before it could expire in the database (the database's end lies
// at least ttl after the sending, so no node can take it over before), and
// so is one that a renewal no longer finds (it had expired and was taken
// over). Giving it up ends its Held::context(), which ends the run: its git
// children are killed and it stores nothing more, as its write-back is
// fenced by the lease as well (Store::UpdateMirrorLeased). The watch does
// not depend on the renewals returning: a node cut off from the database,
// whose statements may hang until TCP gives up, still stops its runs in
// time.
//
// Safe for concurrent use; a Held belongs to the run that took it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "mirror/mirror_lock.h"
#include "store/records.h"

namespace store {
class Store;
}

namespace mirror {

// The defaults bound what a node that dies costs: its leases end at most
// 15 s (and a second of the stored form) after its last renewal, so with a
// scheduler tick of 15 s and a live bound of 20 s the others have taken its
// mirrors within a minute. A node cut off from the database stops its runs
// at most 12 s after its last renewal that went through.
struct LeaseOptions {
  std::chrono::seconds ttl{15};
  std::chrono::milliseconds renewEvery = std::chrono::seconds(3);
  // A lease is given up this long before it could end in the database:
  // room for the whole seconds of the stored form and for stopping the run.
  std::chrono::milliseconds margin = std::chrono::seconds(3);
  // Between tries while another node holds the lease.
  std::chrono::milliseconds poll = std::chrono::milliseconds(500);
};

class Leases {
 public:
  Leases(store::Store& store, store::NodeID node, LeaseOptions opts);
  ~Leases();
  Leases(const Leases&) = delete;
  Leases& operator=(const Leases&) = delete;

  // A lease taken; released when dropped.
  class Held {
   public:
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Ends when the lease is lost.
    const core::Context& context() const { return ctx_; }

   private:
    friend class Leases;
    Held(Leases& owner, int64_t id, core::Context ctx) : owner_(owner), id_(id), ctx_(ctx) {}
    Leases& owner_;
    const int64_t id_;
    const core::Context ctx_;
  };

  // As the in-process lock's wait ends.
  using Outcome = MirrorLock::Outcome;

  // Takes the mirror's lease, trying again every poll while another node
  // holds it (or the database fails), until ctx ends or `until` passes.
  Outcome Take(const core::Context& ctx, int64_t mirrorID, core::Clock::time_point until,
               std::unique_ptr<Held>& out);

  const store::NodeID& node() const { return node_; }

 private:
  // A lease held.
  struct Entry {
    core::Canceler cancel;
    core::Clock::time_point takenAt;     // when the taking returned
    core::Clock::time_point validUntil;  // given up from then on
    bool lost = false;
  };

  void renewLoop();
  void watchLoop();
  // Ends the lease's context; mu_ held.
  void lose(int64_t id, Entry& e, const char* why);
  void release(int64_t id);

  store::Store& store_;
  const store::NodeID node_;
  const LeaseOptions opts_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, Entry> held_;  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  bool renewFailing_ = false;      // guarded by mu_

  std::thread renewer_;
  std::thread watcher_;
};

}  // namespace mirror
