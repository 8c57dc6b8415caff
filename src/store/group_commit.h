// GroupCommit: small write transactions of many threads committed together.
//
// On disk, a commit's sync costs far more than the statements of a small
// unit of work, so units whose callers queue for the write lock at the same
// time share one transaction. The caller that gets the lock applies every
// unit queued behind it as well (at most maxBatch), each inside a savepoint
// of its own, and commits once. Each unit keeps its own outcome:
//   - a unit that fails is rolled back to its savepoint alone; its caller
//     gets its error and the other units of the batch go on;
//   - a caller whose unit succeeded hears so only when the commit that
//     holds it has returned, that is once it is on disk as far as the
//     connection's synchronous setting makes it so;
//   - a failed commit fails every unit it held, with the commit's error;
//   - a failure that takes the whole transaction with it (SQLite rolls back
//     by itself on a full disk, an I/O error and the like) fails the units
//     applied before it in that transaction as well, with its error; the
//     units still queued go on in a new transaction.
// A unit therefore must not commit, roll back or release savepoints it did
// not make; it runs on the caller's behalf on whichever thread serves the
// batch, and must not take a lease of the pool itself.
//
// Safe for concurrent use. A thread that holds a lease of the pool must not
// call Run (the batch may need the pool's write lease).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "core/status.h"
#include "store/db.h"

namespace store::sql {

class GroupCommit {
 public:
  using Work = std::function<core::Status(Tx&)>;

  GroupCommit(Pool& pool, int maxBatch) : pool_(pool), maxBatch_(maxBatch) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Applies work in a shared transaction and returns its outcome as above;
  // returns only when that transaction has ended.
  core::Status Run(const Work& work);

  // Units queued and not yet taken into a transaction.
  size_t Queued() const;

 private:
  struct Job;
  // One transaction for the units at the head of the queue; mu_ is held on
  // entry and on return.
  void serve(std::unique_lock<std::mutex>& lk);

  Pool& pool_;
  const int maxBatch_;

  mutable std::mutex mu_;
  std::deque<Job*> jobs_;  // guarded by mu_
  bool serving_ = false;   // guarded by mu_: a caller is serving the queue
};

}  // namespace store::sql
