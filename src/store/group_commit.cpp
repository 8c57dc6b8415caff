#include "store/group_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/files.h"
#include "store/sqlite_db.h"

namespace store::sql {
namespace {

// The SQLite connection behind c, or null on another backend.
sqlite::Conn* sqliteConn(Conn& c) {
  return c.dialect().backend() == Backend::kSQLite ? static_cast<sqlite::Conn*>(&c) : nullptr;
}

// Runs one unit under a savepoint of its own and gives its outcome. lost
// is set when the transaction cannot be committed any more: the database
// ended it (SQLite does on a full disk and the like; a unit never does on
// purpose), so the savepoint is gone, or a failed unit could not be undone,
// which would leave its writes in the transaction. Either way rolling back
// to the savepoint fails.
core::Status applyUnit(Tx& tx, const GroupCommit::Work& work, core::Status& lost) {
  auto sp = Savepoint::Begin(tx);
  if (!sp.ok()) {
    lost = sp.status();  // whether the transaction lives on is unknown
    return sp.status();
  }
  core::Status st = work(tx);
  if (st.ok()) st = sp->Release();
  if (st.ok()) return st;
  if (!sp->Rollback().ok()) lost = st;
  return st;
}

// How far past its checkpoint limit the WAL may grow before the writer
// checkpoints by itself.
constexpr int kCatchUpFactor = 4;

core::Status closed() { return core::Status::Error("sql: database is closed"); }

// SQLite's WAL hook: notes the frames in the WAL after a commit.
int onWAL(void* frames, sqlite3*, const char*, int n) {
  *static_cast<int*>(frames) = n;
  return SQLITE_OK;
}

// The first column of a one-row pragma, as text; empty when it fails.
std::string pragma(Conn& c, const char* sql) {
  auto st = c.Prepare(sql);
  if (!st.ok()) return {};
  auto row = st->Step();
  return row.ok() && *row ? st->Text(0) : std::string();
}

}  // namespace

GroupCommit::GroupCommit(Pool& pool, int maxBatch, std::chrono::microseconds budget)
    : pool_(pool),
      maxBatch_(maxBatch),
      budget_(budget),
      writer_([this] { writerLoop(); }),
      syncer_([this] { syncerLoop(); }),
      checkpointer_([this] { checkpointerLoop(); }) {}

GroupCommit::~GroupCommit() {
  Stop();
  if (walFD_ >= 0) ::close(walFD_);
}

void GroupCommit::Submit(Work work, Done done) {
  {
    std::lock_guard lk(mu_);
    if (!ended_) {
      jobs_.push_back(Job{std::move(work), std::move(done)});
      wake_.notify_one();
      return;
    }
  }
  done(closed());
}

core::Status GroupCommit::Run(Work work) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Status> out;
  Submit(std::move(work), [&](core::Status st) {
    // Under the lock, so the waiter cannot return and drop cv first.
    std::lock_guard lk(mu);
    out = std::move(st);
    cv.notify_one();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return out.has_value(); });
  return *out;
}

void GroupCommit::Stop() {
  std::lock_guard stop(stopMu_);
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (writer_.joinable()) writer_.join();
  if (syncer_.joinable()) syncer_.join();
  if (checkpointer_.joinable()) checkpointer_.join();
}

size_t GroupCommit::Queued() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

void GroupCommit::writerLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) break;  // stopping, and nothing left to apply
    batches_.push_back(serve(lk));
    finished_.notify_one();
  }
  // Under the same lock as the last look at the queue: nothing queued
  // after it can be left behind.
  ended_ = true;
  finished_.notify_one();
}

void GroupCommit::syncerLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    finished_.wait(lk, [&] { return ended_ || !batches_.empty(); });
    if (batches_.empty()) {
      // The writer has ended, and everything is handed over.
      synced_ = true;
      due_.notify_one();
      break;
    }
    std::deque<Batch> ready;
    ready.swap(batches_);
    lk.unlock();
    // Every batch taken here committed before this sync begins.
    bool awaits = false;
    for (const Batch& b : ready) awaits = awaits || b.awaitsSync;
    const core::Status synced = awaits ? syncWAL() : core::OkStatus();
    int frames = 0;
    for (Batch& b : ready) {
      for (auto& [done, st] : b.outcomes) done(st.ok() && b.awaitsSync ? synced : std::move(st));
      frames = std::max(frames, b.walFrames);
    }
    askCheckpoint(frames);
    ready.clear();  // the units and completions go here, not under the lock
    lk.lock();
  }
}

void GroupCommit::askCheckpoint(int frames) {
  if (checkpointAt_ <= 0 || frames < checkpointAt_) return;
  // The WAL started over since the last one, or has grown by half its limit.
  if (frames >= askedAt_ && frames - askedAt_ < checkpointAt_ / 2) return;
  askedAt_ = frames;
  std::lock_guard lk(mu_);
  checkpointDue_ = true;
  due_.notify_one();
}

void GroupCommit::checkpointerLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    due_.wait(lk, [&] { return checkpointDue_ || synced_; });
    if (!checkpointDue_) break;  // the syncer has ended, and nothing is asked for
    checkpointDue_ = false;
    lk.unlock();
    checkpoint();
    lk.lock();
  }
}

GroupCommit::Batch GroupCommit::serve(std::unique_lock<std::mutex>& lk) {
  std::vector<std::pair<Job, core::Status>> held;  // taken, with their own outcomes
  core::Status end;                                // the transaction's outcome
  bool deferred = false;                           // committed without its sync
  int frames = 0;                                  // in the WAL after the commit
  lk.unlock();
  {
    auto lease = pool_.Write();
    std::optional<Tx> tx;
    if (!lease.ok()) {
      end = lease.status();
    } else {
      // The setting cannot change inside a transaction: before BEGIN.
      deferred = sync_ == Sync::kDeferred && (*lease)->Run("PRAGMA synchronous = NORMAL").ok();
      if (auto begun = Tx::Begin(*lease); !begun.ok()) {
        end = begun.status();
      } else {
        tx.emplace(std::move(*begun));
        if (sync_ == Sync::kUnknown) decideSync(tx->conn());
      }
    }
    const auto began = std::chrono::steady_clock::now();
    auto withinBudget = [&] {
      return held.empty() || std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - began) < budget_;
    };
    // Units are applied as they come, without savepoints, which cost a
    // unit more than a tenth of its work. When one fails, the transaction
    // is rolled back and the units taken so far are applied again in a new
    // one, each under its savepoint (applyUnit), as are the rest of the
    // batch: each unit then has the outcome it would have had alone.
    bool guarded = false;
    auto guard = [&]() -> core::Status {
      guarded = true;
      tx.reset();  // rolls back
      auto begun = Tx::Begin(*lease);
      if (!begun.ok()) return begun.status();
      tx.emplace(std::move(*begun));
      for (auto& [job, st] : held) {
        core::Status lost;
        st = applyUnit(*tx, job.work, lost);
        if (!lost.ok()) return lost;
      }
      return core::OkStatus();
    };
    lk.lock();
    // The transaction takes the units queued by now: the ones that come
    // while it runs wait for the next, rather than hold up the callers of
    // the ones before them. Without a transaction, the units at the head
    // are failed with its reason.
    const size_t queued = std::min(jobs_.size(), static_cast<size_t>(std::max(maxBatch_, 1)));
    while (held.size() < queued && withinBudget()) {
      held.emplace_back(std::move(jobs_.front()), core::OkStatus());
      jobs_.pop_front();
      if (!tx) continue;
      lk.unlock();
      core::Status lost;
      if (guarded) {
        held.back().second = applyUnit(*tx, held.back().first.work, lost);
      } else if (!held.back().first.work(*tx).ok()) {
        lost = guard();
      }
      lk.lock();
      if (!lost.ok()) {
        end = std::move(lost);
        if (!tx) {
          // No transaction to apply them again in: they all fail with its
          // reason.
          for (auto& h : held) h.second = core::OkStatus();
        }
        break;
      }
    }
    lk.unlock();
    if (tx && end.ok()) {
      // The syncing thread's checkpoints run beside the writer, and while
      // units keep coming they never copy the WAL's last frames before the
      // next commit adds more; SQLite starts the WAL over only after a
      // checkpoint that copied all of it, so the WAL would grow for as long
      // as the load lasts. Once it is well past its limit, this commit runs
      // SQLite's own checkpoint inside it, with no writer beside it, and
      // the next transaction starts the WAL over.
      const bool catchUp = checkpointAt_ > 0 && walFrames_ >= kCatchUpFactor * checkpointAt_;
      // Otherwise instead of SQLite's checkpoint inside the commit: the
      // WAL's size.
      if (deferred && !catchUp) {
        sqlite3_wal_hook(sqliteConn(tx->conn())->raw(), &onWAL, &frames);
      }
      end = tx->Commit();
      walFrames_ = frames;
    }
    tx.reset();  // rolls back what a lost transaction may still hold
    // Back to the connection's own settings for the pool's other writers;
    // outside a transaction, setting them cannot fail.
    if (deferred) {
      (void)(*lease)->Run("PRAGMA synchronous = " + syncLevel_);
      sqlite3_wal_autocheckpoint(sqliteConn(lease->conn())->raw(), checkpointAt_);
    }
  }  // the lease goes back before the sync and before the callers hear
  Batch b;
  b.awaitsSync = deferred && end.ok();
  b.walFrames = frames;
  b.outcomes.reserve(held.size());
  b.spent.reserve(held.size());
  for (auto& [job, st] : held) {
    b.outcomes.emplace_back(std::move(job.done), st.ok() ? end : std::move(st));
    b.spent.push_back(std::move(job.work));
  }
  lk.lock();
  return b;
}

void GroupCommit::decideSync(Conn& c) {
  sync_ = Sync::kInCommit;
  // Other backends sync their commits themselves.
  if (sqliteConn(c) == nullptr) return;
  if (pragma(c, "PRAGMA journal_mode") != "wal") return;
  syncLevel_ = pragma(c, "PRAGMA synchronous");
  // Without syncs asked for (OFF), or unknown, commits stay as they are.
  if (syncLevel_.empty() || syncLevel_ == "0") return;
  checkpointAt_ = std::atoi(pragma(c, "PRAGMA wal_autocheckpoint").c_str());
  const auto db = sqlite3_db_filename(sqliteConn(c)->raw(), "main");
  if (db == nullptr || *db == '\0') return;  // a temporary database
  const char* wal = sqlite3_filename_wal(db);
  // Inside BEGIN IMMEDIATE the WAL file exists.
  int fd = ::open(wal, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  walFD_ = fd;
  walPath_ = wal;
  sync_ = Sync::kDeferred;
}

void GroupCommit::checkpoint() {
  // As SQLite's own: PASSIVE, so it waits for no reader or writer, and
  // its errors are no one's outcome.
  auto lease = pool_.Read();
  if (!lease.ok()) return;
  sqlite::Conn* c = sqliteConn(lease->conn());
  if (c == nullptr) return;
  (void)sqlite3_wal_checkpoint_v2(c->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

core::Status GroupCommit::syncWAL() {
  if (::fdatasync(walFD_) != 0) {
    return core::PathError("sync", walPath_, errno);
  }
  return core::OkStatus();
}

}  // namespace store::sql
