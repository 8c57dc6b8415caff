#include "store/group_commit.h"

#include <condition_variable>
#include <optional>
#include <utility>
#include <vector>

namespace store::sql {
namespace {

bool inTransaction(Conn& c) { return sqlite3_get_autocommit(c.raw()) == 0; }

// Runs one unit under a savepoint of its own and gives its outcome. lost
// is set when the transaction cannot be committed any more: SQLite ended it
// (a unit never does so on purpose), or a failed unit could not be undone,
// which would leave its writes in the transaction.
core::Status applyUnit(Tx& tx, const GroupCommit::Work& work, core::Status& lost) {
  Conn& c = tx.conn();
  core::Status st = c.Exec("SAVEPOINT unit");
  if (st.ok()) {
    st = work(tx);
    if (st.ok()) st = c.Exec("RELEASE unit");
    if (st.ok()) return st;
    if (inTransaction(c)) {
      core::Status undo = c.Exec("ROLLBACK TO unit");
      if (undo.ok()) undo = c.Exec("RELEASE unit");
      if (!undo.ok()) lost = undo;
      return st;
    }
  }
  if (!inTransaction(c)) lost = st;
  return st;
}

}  // namespace

struct GroupCommit::Job {
  const Work* work;
  core::Status result;
  bool done = false;
  std::condition_variable wake;  // done, or its caller's turn to serve
};

core::Status GroupCommit::Run(const Work& work) {
  Job mine{&work, {}, false, {}};
  std::unique_lock lk(mu_);
  jobs_.push_back(&mine);
  while (!mine.done) {
    if (serving_) {
      mine.wake.wait(lk);
      continue;
    }
    serving_ = true;
    serve(lk);
    serving_ = false;
    // The next caller in line serves the units left; when that is this
    // one, the loop takes its turn at once.
    if (!jobs_.empty()) jobs_.front()->wake.notify_one();
  }
  return mine.result;
}

size_t GroupCommit::Queued() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

void GroupCommit::serve(std::unique_lock<std::mutex>& lk) {
  std::vector<std::pair<Job*, core::Status>> held;  // taken, with their own outcomes
  core::Status end;                                 // the transaction's outcome
  lk.unlock();
  {
    auto lease = pool_.Write();
    std::optional<Tx> tx;
    if (!lease.ok()) {
      end = lease.status();
    } else if (auto begun = Tx::Begin(*lease); !begun.ok()) {
      end = begun.status();
    } else {
      tx.emplace(std::move(*begun));
    }
    lk.lock();
    // Units keep being taken while they queue up behind the ones applied;
    // without a transaction, the ones at the head are failed with its reason.
    while (static_cast<int>(held.size()) < maxBatch_ && !jobs_.empty()) {
      Job* job = jobs_.front();
      jobs_.pop_front();
      if (!tx) {
        held.emplace_back(job, core::OkStatus());
        continue;
      }
      lk.unlock();
      core::Status lost;
      core::Status st = applyUnit(*tx, *job->work, lost);
      lk.lock();
      held.emplace_back(job, std::move(st));
      if (!lost.ok()) {
        end = std::move(lost);
        break;
      }
    }
    lk.unlock();
    if (tx && end.ok()) end = tx->Commit();
    tx.reset();  // rolls back what a lost transaction may still hold
  }              // the lease goes back before the callers hear
  lk.lock();
  for (auto& [job, st] : held) {
    job->result = st.ok() ? end : std::move(st);
    job->done = true;
    // Under the lock, so its caller cannot see done and drop the Job first.
    job->wake.notify_one();
  }
}

}  // namespace store::sql
