// GroupCommit: small write transactions of many callers committed together.
//
// On disk, a commit's sync costs far more than the statements of a small
// unit of work, so units queued at the same time share one transaction. A
// writer thread of its own takes the units queued when a transaction
// begins, applies them one after another and commits once; units that
// arrive meanwhile wait for the next transaction (taking them as well
// would keep the callers of the first ones waiting for every later one). A
// transaction takes at most maxBatch units, and no more once it has run
// for its budget. Units are first applied as they are; once one fails,
// the transaction is rolled back and begun again, and from then on each
// unit, the ones taken before included, is applied inside a savepoint of
// its own. Each unit keeps its own outcome:
//   - a unit that fails is rolled back to its savepoint alone; its caller
//     gets its error and the other units of the batch go on;
//   - a caller whose unit succeeded hears so only once the commit that
//     holds it is on disk;
//   - a failed commit (or a failed sync of it) fails every unit it held,
//     with its error;
//   - a failure that takes the whole transaction with it (SQLite rolls back
//     by itself on a full disk, an I/O error and the like; a connection to
//     PostgreSQL may be lost) fails the units applied before it in that
//     transaction as well, with its error; the units still queued go on in
//     a new transaction.
//
// The sync is not part of the commit: in WAL mode the writer commits with
// synchronous=NORMAL, which writes the transaction to the WAL file without
// waiting for the disk, and goes on with the next batch while a second
// thread syncs the WAL file (one fdatasync for every batch committed before
// it began) and only then hands the outcomes over. The statements of one
// batch thus overlap the sync of the one before, as long as a batch is not
// much longer than a sync: hence the budget. For the same reason the
// writer's commits leave the WAL checkpoints (which SQLite runs inside the
// commit that lets the WAL grow past its limit, and which write and sync
// the database file) to a third thread, which the syncing thread wakes
// once the WAL is past its limit: a checkpoint takes longer than a sync,
// and a sync waiting behind it would hold up the callers of every batch
// committed meanwhile. While units keep coming a checkpoint cannot copy
// the whole WAL, so it is run again only once the WAL has grown by half
// its limit since the last one. Two things differ from a
// commit that syncs itself: readers may see a batch a moment before it is
// on disk (its callers still hear only after), and a batch whose sync fails
// stays in the database although its callers are told it failed (as after
// a failed sync inside COMMIT, what the WAL file holds may come back when
// the database is next opened). The WAL file stays the same file while the
// pool's connections are open (SQLite removes it only when the last
// connection to the database closes). Outside SQLite's WAL mode (on
// PostgreSQL the server syncs its commits) the commit syncs as usual.
//
// A unit must not commit, roll back or release savepoints it did not make,
// and must not take a lease of the pool itself. It may be applied more than
// once (only its last run is committed), so it must depend only on what it
// reads inside the transaction and keep nothing of a run. Units run on the
// writer thread, completions on the syncing thread, each one at a time and
// in queue order; a unit is dropped on the syncing thread too, after its
// completion.
//
// Safe for concurrent use. Run must not be called by a thread that holds a
// lease of the pool (the writer may need the pool's write lease first), nor
// from a unit or a completion.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "store/db.h"

namespace store::sql {

class GroupCommit {
 public:
  using Work = std::function<core::Status(Tx&)>;
  using Done = std::function<void(core::Status)>;

  // Starts the writer, the syncing and the checkpointing thread.
  GroupCommit(Pool& pool, int maxBatch,
              std::chrono::microseconds budget = std::chrono::microseconds::max());
  // Stop.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Queues work and returns at once; done gets its outcome, as above, once
  // the transaction that held it has ended and is on disk. After Stop, done
  // is called at once, on the caller's thread, with "sql: database is
  // closed".
  void Submit(Work work, Done done);
  // Submit, then waits for the outcome.
  core::Status Run(Work work);

  // Applies what is queued, hands over every outcome, then ends both
  // threads. Idempotent.
  void Stop();

  // Units queued and not yet taken into a transaction.
  size_t Queued() const;

 private:
  struct Job {
    Work work;
    Done done;
  };
  // The outcomes of one transaction's units, waiting for the sync when the
  // transaction committed without it.
  struct Batch {
    std::vector<std::pair<Done, core::Status>> outcomes;
    std::vector<Work> spent;  // the units, dropped after the completions
    bool awaitsSync = false;
    int walFrames = 0;  // frames in the WAL after its commit
  };
  enum class Sync { kUnknown, kDeferred, kInCommit };

  void writerLoop();
  void syncerLoop();
  void checkpointerLoop();
  // Wakes the checkpointing thread when a commit left frames in the WAL;
  // the syncing thread's own.
  void askCheckpoint(int frames);
  // One transaction for the units at the head of the queue; mu_ is held on
  // entry and on return.
  Batch serve(std::unique_lock<std::mutex>& lk);
  // Whether the connection's commits can leave the sync to the syncing
  // thread (WAL mode, WAL file opened); the writer decides once.
  void decideSync(Conn& c);
  core::Status syncWAL();
  // A checkpoint as SQLite's own would have run it, on a reading connection.
  void checkpoint();

  Pool& pool_;
  const int maxBatch_;
  const std::chrono::microseconds budget_;

  // The writer's own, set before the first batch that awaits a sync is
  // handed over (under mu_), and only read by the syncer after.
  Sync sync_ = Sync::kUnknown;
  int walFD_ = -1;
  std::string walPath_;
  std::string syncLevel_;  // the connections' own synchronous setting
  int checkpointAt_ = 0;   // and their WAL size that starts a checkpoint (frames)
  int walFrames_ = 0;      // the writer's own: frames in the WAL after its last commit
  int askedAt_ = 0;        // the syncer's own: WAL frames when it last asked for a checkpoint

  mutable std::mutex mu_;
  std::condition_variable wake_;      // a unit queued, or Stop
  std::condition_variable finished_;  // a batch handed over, or the writer ended
  std::deque<Job> jobs_;              // guarded by mu_
  std::deque<Batch> batches_;         // guarded by mu_: for the syncing thread
  bool stopping_ = false;             // guarded by mu_
  bool ended_ = false;                // guarded by mu_: the writer has left its loop
  std::condition_variable due_;       // a checkpoint asked for, or the syncer ended
  bool checkpointDue_ = false;        // guarded by mu_
  bool synced_ = false;               // guarded by mu_: the syncer has left its loop
  std::mutex stopMu_;                 // one Stop joins the threads
  std::thread writer_;                // last: started once the rest is set up
  std::thread syncer_;
  std::thread checkpointer_;
};

}  // namespace store::sql
