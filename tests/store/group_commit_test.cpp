// Units of work of many callers committed together: each keeps its own
// outcome, nobody hears of success before the commit, and a failure of the
// transaction fails everyone it held. On SQLite, whose commit hook counts
// the commits and whose triggers can end a transaction; the heartbeat tests
// (devices_test.cpp) run the same through the store on both backends.
#include "store/group_commit.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite_db.h"
#include "store_fixture.h"

namespace store::testing {
namespace {

using namespace std::chrono_literals;

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.file("g.db");
    // One connection, so the commit hook below sees every commit; a small
    // WAL, so a few units make it reach its checkpoint.
    pool_ = sqlite::NewPool("file:" + file_,
                            {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL",
                             "PRAGMA wal_autocheckpoint = 20"},
                            1);
    auto l = pool_->Write();
    ASSERT_TRUE(l.ok());
    ASSERT_TRUE((*l)->Exec("CREATE TABLE t(k TEXT PRIMARY KEY)").ok());
    sqlite3_commit_hook(static_cast<sqlite::Conn&>(l->conn()).raw(), &GroupCommitTest::onCommit,
                        this);
    group_ = std::make_unique<sql::GroupCommit>(*pool_, 16);
  }

  static int onCommit(void* self) {
    auto* t = static_cast<GroupCommitTest*>(self);
    t->commits_++;
    return t->refuseCommit_ ? 1 : 0;  // non-zero turns the COMMIT into a rollback
  }

  // A unit inserting each key in turn.
  static sql::GroupCommit::Work insert(std::vector<std::string> keys) {
    return [keys = std::move(keys)](sql::Tx& tx) {
      for (const auto& k : keys) {
        if (auto st = tx.conn().Run("INSERT INTO t VALUES(?)", k); !st.ok()) return st;
      }
      return core::OkStatus();
    };
  }

  // Runs the units from threads of their own, all in one batch and in
  // order: while this holds the pool's one connection, the writer waits
  // for it and the units queue up, each started once the one before is
  // queued. Records whether a commit had happened when each caller heard
  // back.
  std::vector<core::Status> runTogether(std::vector<sql::GroupCommit::Work> units) {
    std::vector<core::Status> out(units.size());
    heardAfterCommit_.assign(units.size(), 0);
    std::vector<std::thread> ts;
    {
      auto held = pool_->Write();
      EXPECT_TRUE(held.ok());
      for (size_t i = 0; i < units.size(); i++) {
        ts.emplace_back([&, i] {
          out[i] = group_->Run(units[i]);
          heardAfterCommit_[i] = commits_ > 0;
        });
        waitFor([&] { return group_->Queued() == i + 1; });
      }
    }
    for (auto& t : ts) t.join();
    return out;
  }

  template <typename Pred>
  static void waitFor(Pred done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; !done();) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "timed out";
      std::this_thread::sleep_for(1ms);
    }
  }

  std::string keys() {
    return rawQuery(file_,
                    "SELECT ifnull(group_concat(k, ' '), '') FROM (SELECT k FROM t ORDER BY k)")
        .value_or("");
  }

  TempDir dir_;
  std::string file_;
  std::unique_ptr<sql::Pool> pool_;
  std::unique_ptr<sql::GroupCommit> group_;
  std::atomic<int> commits_{0};
  std::atomic<bool> refuseCommit_{false};
  std::vector<int> heardAfterCommit_;  // not vector<bool>: one thread writes each
};

// Batches commit without waiting for the disk, sync the WAL file after and
// leave its checkpoints to the syncing thread; the pool's other writers
// must find their connections' settings as they were, and the WAL must
// still reach the database file.
TEST_F(GroupCommitTest, OtherWritersKeepTheirSettingsAndTheWALIsCheckpointed) {
  auto settings = [&] {
    auto l = pool_->Write();
    EXPECT_TRUE(l.ok());
    std::string out;
    for (const char* q : {"PRAGMA synchronous", "PRAGMA wal_autocheckpoint"}) {
      auto st = (*l)->Prepare(q);
      EXPECT_TRUE(st.ok() && *st->Step());
      out += st->Text(0) + " ";
    }
    return out;
  };
  const std::string before = settings();
  EXPECT_EQ(before.substr(before.find(' ') + 1), "20 ");
  const auto dbSize = [&] { return std::filesystem::file_size(file_); };
  const auto empty = dbSize();
  // Each unit a few pages, together well past the WAL's limit.
  for (int i = 0; i < 12; i++) {
    EXPECT_TRUE(group_
                    ->Run([i](sql::Tx& tx) {
                      return tx.conn().Run("INSERT INTO t VALUES(? || zeroblob(8000))",
                                           "k" + std::to_string(i));
                    })
                    .ok());
    EXPECT_EQ(settings(), before);
  }
  EXPECT_EQ(commits_.load(), 12);
  waitFor([&] { return dbSize() > empty + 50000; });
}

// Under a load that never lets the queue run dry, the syncing thread's
// checkpoints never catch up with the writer; the WAL must still start over
// now and then instead of growing with every unit.
TEST_F(GroupCommitTest, TheWALStaysBoundedWhileUnitsKeepComing) {
  constexpr int kUnits = 3000;
  std::atomic<int> done{0}, failed{0};
  for (int i = 0; i < kUnits; i++) {
    group_->Submit(
        [i](sql::Tx& tx) {
          return tx.conn().Run("INSERT INTO t VALUES(? || zeroblob(3000))",
                               "k" + std::to_string(i));
        },
        [&](core::Status st) {
          if (!st.ok()) failed++;
          done++;
        });
  }
  waitFor([&] { return done.load() == kUnits; });
  EXPECT_EQ(failed.load(), 0);
  // A unit is about a page; the limit is 20 pages. Without a restart the
  // WAL would hold every unit (about 12 MB).
  EXPECT_LT(std::filesystem::file_size(file_ + "-wal"), 2u << 20);
}

// One unit fails on a duplicate key after a write of its own: that write
// goes, the others' stay, in the one commit all four waited for.
TEST_F(GroupCommitTest, AFailedUnitIsRolledBackAloneAndEachCallerGetsItsOwnOutcome) {
  auto out = runTogether({insert({"a"}), insert({"b", "b2"}), insert({"c", "a"}), insert({"d"})});
  EXPECT_TRUE(out[0].ok()) << out[0].message();
  EXPECT_TRUE(out[1].ok()) << out[1].message();
  EXPECT_EQ(out[2].code(), core::Code::kAlreadyExists) << out[2].message();
  EXPECT_TRUE(out[3].ok()) << out[3].message();
  EXPECT_EQ(keys(), "a b b2 d");
  EXPECT_EQ(commits_.load(), 1);
  EXPECT_EQ(heardAfterCommit_, std::vector<int>(4, 1));
}

TEST_F(GroupCommitTest, AFailedCommitFailsEveryUnitItHeld) {
  refuseCommit_ = true;
  auto out = runTogether({insert({"a"}), insert({"b", "a"}), insert({"c"})});
  EXPECT_EQ(out[0].code(), core::Code::kError);
  EXPECT_NE(out[0].message().find("constraint failed"), std::string::npos) << out[0].message();
  EXPECT_EQ(out[1].code(), core::Code::kAlreadyExists);  // its own failure stays its own
  EXPECT_EQ(out[2].message(), out[0].message());
  EXPECT_EQ(keys(), "");

  // Without a transaction to begin, every caller is told why.
  ASSERT_TRUE(pool_->Close().ok());
  EXPECT_EQ(group_->Run(insert({"z"})).message(), "sql: database is closed");
}

// A failure that makes SQLite roll back the whole transaction takes the
// units applied before it along; the units still queued get a transaction
// of their own.
TEST_F(GroupCommitTest, AUnitThatLosesTheTransactionFailsItsBatchAndLaterUnitsGoOn) {
  rawExec(file_,
          "CREATE TRIGGER lose BEFORE INSERT ON t WHEN NEW.k='boom' "
          "BEGIN SELECT RAISE(ROLLBACK, 'transaction lost'); END;");
  auto out = runTogether({insert({"a"}), insert({"b"}), insert({"boom"}), insert({"z"})});
  for (int i = 0; i < 3; i++) EXPECT_EQ(out[i].message(), "transaction lost") << i;
  EXPECT_TRUE(out[3].ok()) << out[3].message();
  EXPECT_EQ(keys(), "z");
}

// A transaction takes no more units once it has run for its budget, nor
// more than its largest batch.
TEST_F(GroupCommitTest, BatchesEndAtTheirBudgetOrSize) {
  group_ = std::make_unique<sql::GroupCommit>(*pool_, 16, std::chrono::microseconds(0));
  auto out = runTogether({insert({"a"}), insert({"b"}), insert({"c"})});
  for (const auto& st : out) EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(commits_.load(), 3);

  commits_ = 0;
  group_ = std::make_unique<sql::GroupCommit>(*pool_, 2);
  out = runTogether({insert({"d"}), insert({"e"}), insert({"f"}), insert({"g"}), insert({"h"})});
  for (const auto& st : out) EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(commits_.load(), 3);
  EXPECT_EQ(keys(), "a b c d e f g h");
}

// Stopping lets the writer apply what is queued; what comes after fails at
// once, on the caller's own thread.
TEST_F(GroupCommitTest, StopAppliesWhatIsQueuedAndRefusesTheRest) {
  std::vector<core::Status> out(3, core::Status::Error("not called"));
  auto record = [&](int i) { return [&, i](core::Status st) { out[i] = std::move(st); }; };
  std::atomic<bool> inside{false};
  group_->Submit(
      [&, w = insert({"a"})](sql::Tx& tx) {
        inside = true;
        waitFor([&] { return group_->Queued() == 2; });
        return w(tx);
      },
      record(0));
  waitFor([&] { return inside.load(); });
  group_->Submit(insert({"b"}), record(1));
  group_->Submit(insert({"c"}), record(2));
  group_->Stop();
  for (const auto& st : out) EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(keys(), "a b c");
  EXPECT_EQ(commits_.load(), 2);  // b and c came while a's transaction ran

  const auto caller = std::this_thread::get_id();
  bool called = false;
  group_->Submit(insert({"d"}), [&](core::Status st) {
    called = true;
    EXPECT_EQ(st.message(), "sql: database is closed");
    EXPECT_EQ(std::this_thread::get_id(), caller);
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(group_->Run(insert({"e"})).message(), "sql: database is closed");
  group_->Stop();  // again: nothing left to do
  EXPECT_EQ(keys(), "a b c");
}

}  // namespace
}  // namespace store::testing
