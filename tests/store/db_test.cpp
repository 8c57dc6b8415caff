#include <atomic>
#include <thread>

#include "store/pg_db.h"
#include "store/sqlite_db.h"
#include "store_fixture.h"

namespace store::testing {
namespace {

std::unique_ptr<sql::Pool> newPool(const std::string& file, int max = 4) {
  return sqlite::NewPool("file:" + file, {"PRAGMA busy_timeout = 5000"}, max);
}

// Connections that fail to open, raced with ones that open: each failing
// caller gets the error, and no reserved place is lost or given twice.
TEST(PoolTest, RacedFailedAndGoodOpensLeaveThePoolSound) {
  for (int round = 0; round < 5; round++) {
    TempDir dir;
    auto pool = sqlite::NewPool("file:" + dir.file("missing/x.db"), {}, 4);
    std::atomic<bool> go{false};
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; i++) {
      ts.emplace_back([&] {
        while (!go) {
        }
        for (int j = 0; j < 200 && good == 0; j++) {
          if (pool->Read().ok()) good++;
        }
      });
    }
    go = true;
    std::filesystem::create_directory(dir.path() / "missing");
    for (auto& t : ts) t.join();
    EXPECT_GT(good.load(), 0);
    EXPECT_TRUE(pool->Read().ok());
    EXPECT_TRUE(pool->Close().ok());  // hangs if a lease were never counted back
  }
}

TEST(PoolTest, ReadersWaitForAFreeConnection) {
  TempDir dir;
  auto pool = newPool(dir.file("p.db"), 3);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      for (int j = 0; j < 10; j++) {
        auto l = pool->Read();
        ASSERT_TRUE(l.ok());
        int n = ++inside;
        int m = most.load();
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
      }
    });
  }
  for (auto& t : ts) t.join();
  // One of the three is kept for the writer.
  EXPECT_EQ(most.load(), 2);
  EXPECT_TRUE(pool->Close().ok());
  EXPECT_FALSE(pool->Read().ok());
  EXPECT_FALSE(pool->Write().ok());
}

TEST(PoolTest, WriterNeverWaitsBehindReaders) {
  TempDir dir;
  auto pool = newPool(dir.file("p.db"));
  std::vector<sql::Lease> reads;
  for (int i = 0; i < 3; i++) {
    auto l = pool->Read();
    ASSERT_TRUE(l.ok());
    reads.push_back(std::move(*l));
  }
  std::atomic<bool> fourth{false};
  std::thread reader([&] {
    auto l = pool->Read();
    EXPECT_TRUE(l.ok());
    fourth = true;
  });
  {
    auto w = pool->Write();  // would block if the fourth reader had taken the last one
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->Exec("CREATE TABLE t(x)").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(fourth.load());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(fourth.load());  // the free connection stays the writer's
  reads.pop_back();
  reader.join();
  EXPECT_TRUE(fourth.load());
}

// Close waits for the leases that are out; once it returns the pool may go,
// so giving a lease back must not touch the pool after Close can see it back.
TEST(PoolTest, PoolMayGoAsSoonAsCloseReturns) {
  TempDir dir;
  for (bool writer : {true, false}) {
    auto pool = newPool(dir.file("p.db"));
    std::atomic<bool> taken{false};
    std::thread holder([&] {
      auto l = writer ? pool->Write() : pool->Read();
      ASSERT_TRUE(l.ok());
      taken = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // Close is waiting by now
    });
    while (!taken) std::this_thread::yield();
    EXPECT_TRUE(pool->Close().ok());
    pool.reset();
    holder.join();
  }
}

// The same SQL prepared twice on one connection must give two statements,
// not one statement stepped by two readers.
TEST(PoolTest, NestedUseOfTheSameStatement) {
  TempDir dir;
  auto pool = newPool(dir.file("p.db"));
  auto l = pool->Write();
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE((*l)->Exec("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3)").ok());
  const char* q = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  std::vector<int64_t> pairs;
  {
    auto outer = (*l)->Prepare(q);
    ASSERT_TRUE(outer.ok());
    ASSERT_TRUE(outer->Bind(2).ok());
    while (*outer->Step()) {
      auto inner = (*l)->Prepare(q);
      ASSERT_TRUE(inner.ok());
      ASSERT_TRUE(inner->Bind(1).ok());
      while (*inner->Step()) pairs.push_back(outer->Int(0) * 10 + inner->Int(0));
    }
  }
  EXPECT_EQ(pairs, (std::vector<int64_t>{21, 22, 23, 31, 32, 33}));
  auto again = (*l)->Prepare(q);  // the cached one is free again
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->Bind(3).ok());
  ASSERT_TRUE(*again->Step());
  EXPECT_EQ(again->Int(0), 3);
}

TEST(PoolTest, TransactionRolledBackUnlessCommitted) {
  TempDir dir;
  auto pool = newPool(dir.file("p.db"));
  auto l = pool->Write();
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE((*l)->Exec("CREATE TABLE t(x)").ok());
  {
    auto tx = sql::Tx::Begin(*l);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->conn().Exec("INSERT INTO t VALUES(1)").ok());
  }
  {
    auto tx = sql::Tx::Begin(*l);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->conn().Exec("INSERT INTO t VALUES(2)").ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  auto st = (*l)->Prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(0), "2");
}

// Callers tell a duplicate key from other failures by the code, never by
// the text; the code survives wrapping.
TEST(PoolTest, ErrorsCarryTheCodeCallersBranchOn) {
  TempDir dir;
  auto pool = newPool(dir.file("p.db"));
  auto l = pool->Write();
  ASSERT_TRUE(l.ok());
  ASSERT_TRUE((*l)->Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, u TEXT UNIQUE, n TEXT NOT NULL);"
                         "INSERT INTO t VALUES(1, 'a', 'x')")
                  .ok());
  struct Case {
    const char* sql;
    core::Code code;
  } cases[] = {
      {"INSERT INTO t VALUES(1, 'b', 'x')", core::Code::kAlreadyExists},
      {"INSERT INTO t VALUES(2, 'a', 'x')", core::Code::kAlreadyExists},
      {"INSERT INTO t VALUES(3, 'c', NULL)", core::Code::kError},
      {"INSERT INTO missing VALUES(1)", core::Code::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ((*l)->Exec(c.sql).code(), c.code);  // unprepared
    auto st = (*l)->Prepare(c.sql);
    core::Status got = st.ok() ? st->Exec() : st.status();
    EXPECT_EQ(got.code(), c.code);  // prepared, stepped
    EXPECT_EQ(got.Wrap("insert").code(), c.code);
  }
  EXPECT_EQ(sql::NoRows().code(), core::Code::kNotFound);
}

// Schema statements are written once, in SQLite's words; PostgreSQL gets 64-bit
// integers, identity keys, byte-wise texts and a rowid where SQLite has an
// implicit one.
TEST(DialectTest, SchemaInPostgreSQLsWords) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"CREATE TABLE IF NOT EXISTS t (\n\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "\tname TEXT NOT NULL DEFAULT 'TEXT, INTEGER',\n\tn integer\n)",
       "CREATE TABLE IF NOT EXISTS t (\n\tid BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n"
       "\tname TEXT COLLATE \"C\" NOT NULL DEFAULT 'TEXT, INTEGER',\n\tn BIGINT\n)"},
      // No integer key: a rowid after the last column, before the constraints.
      {"CREATE TABLE IF NOT EXISTS pairs (\n\ta TEXT NOT NULL,\n\tb INTEGER,\n"
       "\tPRIMARY KEY(a, b)\n)",
       "CREATE TABLE IF NOT EXISTS pairs (\n\ta TEXT COLLATE \"C\" NOT NULL,\n\tb BIGINT,\n"
       "\trowid BIGINT GENERATED ALWAYS AS IDENTITY,\n\tPRIMARY KEY(a, b)\n)"},
      {"CREATE TABLE IF NOT EXISTS d (id TEXT PRIMARY KEY, v INTEGER DEFAULT (1))",
       "CREATE TABLE IF NOT EXISTS d (id TEXT COLLATE \"C\" PRIMARY KEY, v BIGINT DEFAULT (1), "
       "rowid BIGINT GENERATED ALWAYS AS IDENTITY)"},
      {"CREATE TABLE u (k TEXT, UNIQUE(k))",
       "CREATE TABLE u (k TEXT COLLATE \"C\", rowid BIGINT GENERATED ALWAYS AS IDENTITY, "
       "UNIQUE(k))"},
      {"ALTER TABLE mirrors ADD COLUMN fork_owner TEXT NOT NULL DEFAULT ''",
       "ALTER TABLE mirrors ADD COLUMN IF NOT EXISTS fork_owner TEXT COLLATE \"C\" NOT NULL "
       "DEFAULT ''"},
      {"ALTER TABLE t ADD COLUMN IF NOT EXISTS n INTEGER",
       "ALTER TABLE t ADD COLUMN IF NOT EXISTS n BIGINT"},
      {"CREATE INDEX IF NOT EXISTS t_name ON t(name)",
       "CREATE INDEX IF NOT EXISTS t_name ON t(name)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql::Dialect::Of(sql::Backend::kPostgres).Schema(c.in), c.want) << c.in;
    EXPECT_EQ(sql::Dialect::Of(sql::Backend::kSQLite).Schema(c.in), c.in);
  }
}

TEST(DialectTest, InsertOrIgnore) {
  const char* into = "t(a) VALUES(?)";
  EXPECT_EQ(sql::Dialect::Of(sql::Backend::kSQLite).InsertOrIgnore(into),
            "INSERT OR IGNORE INTO t(a) VALUES(?)");
  EXPECT_EQ(sql::Dialect::Of(sql::Backend::kPostgres).InsertOrIgnore(into),
            "INSERT INTO t(a) VALUES(?)\nON CONFLICT DO NOTHING");
}

// The layer on each backend: pools on the test database ("nodes" when there
// are several).
class LayerTest : public DatabaseTest {
 protected:
  std::unique_ptr<sql::Pool> pool() {
    if (sqlite())
      return sqlite::NewPool("file:" + db_->setting(), {"PRAGMA busy_timeout = 5000"}, 4);
    return pg::NewPool(db_->setting(), 4);
  }
  std::string values() {
    return raw("SELECT " + db_->Joined("v", ",") + " FROM (SELECT v FROM t ORDER BY v) AS q");
  }
};
INSTANTIATE_TEST_SUITE_P(, LayerTest, fake::Backends(), fake::BackendName());

// A failed part of a transaction is undone on its own; the transaction goes
// on (on PostgreSQL it would otherwise refuse every later statement).
TEST_P(LayerTest, SavepointsUndoTheirPartOnly) {
  exec("CREATE TABLE t (v TEXT PRIMARY KEY)");
  auto p = pool();
  auto l = p->Write();
  ASSERT_TRUE(l.ok()) << l.status().message();
  auto insert = [](sql::Tx& tx, const char* v) {
    return tx.conn().Run("INSERT INTO t VALUES(?)", v);
  };
  {
    auto tx = sql::Tx::Begin(*l);
    ASSERT_TRUE(tx.ok()) << tx.status().message();
    ASSERT_TRUE(insert(*tx, "a").ok());
    {
      auto sp = sql::Savepoint::Begin(*tx);
      ASSERT_TRUE(sp.ok()) << sp.status().message();
      ASSERT_TRUE(insert(*tx, "b").ok());
      EXPECT_EQ(insert(*tx, "a").code(), core::Code::kAlreadyExists);
    }  // b goes with the failed insert
    {
      auto sp = sql::Savepoint::Begin(*tx);
      ASSERT_TRUE(sp.ok());
      ASSERT_TRUE(insert(*tx, "c").ok());
      {
        auto inner = sql::Savepoint::Begin(*tx);
        ASSERT_TRUE(inner.ok());
        ASSERT_TRUE(insert(*tx, "d").ok());
      }  // d goes, c stays
      EXPECT_TRUE(sp->Release().ok());
    }
    ASSERT_TRUE(insert(*tx, "e").ok());
    auto st = tx->Commit();
    ASSERT_TRUE(st.ok()) << st.message();
  }
  EXPECT_EQ(values(), "a,c,e");
  {
    // A savepoint's work is lost with its transaction, released or not.
    auto tx = sql::Tx::Begin(*l);
    ASSERT_TRUE(tx.ok());
    auto sp = sql::Savepoint::Begin(*tx);
    ASSERT_TRUE(sp.ok());
    ASSERT_TRUE(insert(*tx, "f").ok());
    EXPECT_TRUE(sp->Release().ok());
  }
  EXPECT_EQ(values(), "a,c,e");
}

// Write transactions of different pools (processes, nodes) run one at a
// time, and the later one reads what the earlier one committed.
TEST_P(LayerTest, TransactionsOfSeveralNodesTakeTurns) {
  exec("CREATE TABLE t (v BIGINT)");
  auto a = pool(), b = pool();
  auto la = a->Write();
  ASSERT_TRUE(la.ok());
  auto ta = sql::Tx::Begin(*la);
  ASSERT_TRUE(ta.ok()) << ta.status().message();
  ASSERT_TRUE(ta->conn().Run("INSERT INTO t VALUES(?)", 1).ok());

  std::atomic<bool> begun{false};
  std::string seen;
  std::thread other([&] {
    auto lb = b->Write();
    ASSERT_TRUE(lb.ok());
    auto tb = sql::Tx::Begin(*lb);
    ASSERT_TRUE(tb.ok()) << tb.status().message();
    begun = true;
    auto st = tb->conn().Prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->Step());
    seen = st->Text(0);
    ASSERT_TRUE(tb->conn().Run("INSERT INTO t VALUES(?)", 2).ok());
    EXPECT_TRUE(tb->Commit().ok());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(begun.load());
  ASSERT_TRUE(ta->Commit().ok());
  other.join();
  EXPECT_EQ(seen, "1");
  EXPECT_EQ(values(), "1,2");
}

class WriterTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(, WriterTest, fake::Backends(), fake::BackendName());

// Many writers of this process at once: none may fail on a busy database.
TEST_P(WriterTest, ConcurrentWritersAllSucceed) {
  Mirror m = create("busy");
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 12; i++) {
    ts.emplace_back([&, i] {
      Mirror copy = m;
      for (int j = 0; j < 25; j++) {
        store_->AddEvent(m.ID, "info", "k", std::to_string(i));
        copy.LastRefCount = j;
        if (!store_->UpdateMirror(copy, MirrorColumns::kStatus).ok()) failed++;
        if (!store_->ListEvents(5).ok()) failed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(raw("SELECT COUNT(*) FROM events"), "300");
}

}  // namespace
}  // namespace store::testing
