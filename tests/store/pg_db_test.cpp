#include "store/pg_db.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "pg_fixture.h"
#include "store/store.h"

namespace store::testing {
namespace {

using namespace std::chrono_literals;

TEST(NumberPlaceholdersTest, NumbersOnlyPlaceholdersOutsideQuotesAndComments) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"INSERT INTO t(a, b) VALUES(?,?)", "INSERT INTO t(a, b) VALUES($1,$2)"},
      {"WHERE a=? AND b<=? LIMIT ?", "WHERE a=$1 AND b<=$2 LIMIT $3"},
      {"SELECT '?', ?", "SELECT '?', $1"},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {"SELECT \"odd?name\" FROM t WHERE x=?", "SELECT \"odd?name\" FROM t WHERE x=$1"},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2"},
      {"SELECT /* ? */ ?", "SELECT /* ? */ $1"},
      {"SELECT ?::text", "SELECT $1::text"},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?"},
      {"SELECT ? -- to the end ?", "SELECT $1 -- to the end ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(pg::NumberPlaceholders(c.in), c.want) << c.in;
  std::string many;
  for (int i = 0; i < 12; i++) many += "?,";
  EXPECT_EQ(pg::NumberPlaceholders(many).substr(0, 12), "$1,$2,$3,$4,");
  EXPECT_NE(pg::NumberPlaceholders(many).find("$12,"), std::string::npos);
}

class PgDbTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (HasFatalFailure()) return;
    pool_ = pg::NewPool(uri_, 4);
  }
  void TearDown() override {
    if (pool_) {
      EXPECT_TRUE(pool_->Close().ok());
    }
    PgTest::TearDown();
  }

  sql::Lease Lease(bool writer = false) {
    auto l = writer ? pool_->Write() : pool_->Read();
    EXPECT_TRUE(l.ok()) << l.status().message();
    return std::move(*l);
  }

  // Runs sql with args on a fresh write lease; the error, if any.
  template <typename... Args>
  core::Status Run(const std::string& sql, const Args&... args) {
    return Lease(true)->Run(sql, args...);
  }

  // The server process behind a connection.
  static std::string BackendPID(sql::Conn& c) {
    auto st = c.Prepare("SELECT pg_backend_pid()");
    EXPECT_TRUE(st.ok()) << st.status().message();
    if (!st.ok()) return "";
    auto row = st->Step();
    EXPECT_TRUE(row.ok() && *row) << row.status().message();
    return st->Text(0);
  }

  std::unique_ptr<sql::Pool> pool_;
};

// Every kind of value goes in through Bind and comes back out unchanged,
// NULL apart from the empty text, whichever column type takes it.
TEST_F(PgDbTest, BindsAndReadsEveryKind) {
  RawExec(
      "CREATE TABLE kinds (k BIGINT PRIMARY KEY, i BIGINT, flag BOOLEAN, iflag BIGINT, "
      "t TEXT, n TEXT)");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t k;
    std::optional<int64_t> i;
    bool flag;
    std::optional<std::string> t;
  } rows[] = {
      {1, kMax, true, "plain"},
      {2, kMin, false, ""},
      {3, 0, true, "Grüße, 日本, 'quoted' \"double\" \\ ?"},
      {4, -1, false, std::nullopt},
      {5, std::nullopt, true, std::string(5000, 'x')},
  };
  for (const auto& r : rows) {
    // int, bool, optional and const char* overloads, with a NULL literal.
    auto st =
        Run("INSERT INTO kinds VALUES(?,?,?,?,?,?)", r.k, r.i, r.flag, r.flag, r.t, std::nullopt);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  ASSERT_TRUE(Run("UPDATE kinds SET n=? WHERE k=?", "set", 3).ok());

  auto l = Lease();
  auto st = l->Prepare("SELECT k, i, flag, iflag, t, n FROM kinds WHERE k>=? ORDER BY k");
  ASSERT_TRUE(st.ok()) << st.status().message();
  ASSERT_TRUE(st->Bind(int64_t{1}).ok());
  for (const auto& r : rows) {
    auto row = st->Step();
    ASSERT_TRUE(row.ok()) << row.status().message();
    ASSERT_TRUE(*row);
    EXPECT_EQ(st->Int(0), r.k);
    EXPECT_EQ(st->IsNull(1), !r.i) << r.k;
    if (r.i) {
      EXPECT_EQ(st->Int(1), *r.i);
    }
    EXPECT_EQ(st->Bool(2), r.flag) << r.k;
    EXPECT_EQ(st->Bool(3), r.flag) << r.k;
    EXPECT_EQ(st->Int(3), r.flag ? 1 : 0);
    EXPECT_EQ(st->NullableText(4), r.t) << r.k;
    EXPECT_EQ(st->IsNull(4), !r.t);
    if (!r.t) {
      EXPECT_EQ(st->Text(4), "");
    }
    EXPECT_EQ(st->NullableText(5), r.k == 3 ? std::optional<std::string>("set") : std::nullopt);
  }
  auto end = st->Step();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

TEST_F(PgDbTest, TextWithANulByteIsRefusedNotCut) {
  RawExec("CREATE TABLE t (v TEXT)");
  auto l = Lease(true);
  auto st = l->Prepare("INSERT INTO t VALUES(?)");
  ASSERT_TRUE(st.ok());
  auto b = st->Bind(std::string("ab\0cd", 5));
  EXPECT_FALSE(b.ok());
  EXPECT_NE(b.message().find("NUL"), std::string::npos) << b.message();
  EXPECT_EQ(Raw("SELECT count(*) FROM t"), "0");
}

TEST_F(PgDbTest, ErrorsCarryTheServersTextAndTheirCode) {
  RawExec("CREATE TABLE u (name TEXT UNIQUE, n BIGINT NOT NULL)");
  ASSERT_TRUE(Run("INSERT INTO u VALUES(?, 1)", "taken").ok());

  auto dup = Run("INSERT INTO u VALUES(?, 2)", "taken");
  EXPECT_EQ(dup.code(), core::Code::kAlreadyExists);
  EXPECT_NE(dup.message().find("duplicate key value violates unique constraint"), std::string::npos)
      << dup.message();
  // Only the primary message: the key's value (DETAIL) stays out of it.
  EXPECT_EQ(dup.message().find("taken"), std::string::npos) << dup.message();

  const struct {
    const char* sql;
    const char* text;
  } others[] = {
      {"INSERT INTO u VALUES('x', NULL)", "null value"},
      {"INSERT INTO u VALUES('y', 'not a number')", "invalid input syntax"},
      {"SELEC 1", "syntax error"},
      {"SELECT nope FROM u", "does not exist"},
  };
  for (const auto& o : others) {
    auto st = Run(o.sql);
    EXPECT_EQ(st.code(), core::Code::kError) << o.sql;
    EXPECT_NE(st.message().find(o.text), std::string::npos) << st.message();
  }
  EXPECT_EQ(sql::NoRows().code(), core::Code::kNotFound);
}

// One prepared statement per SQL text and connection, reused; two alive at
// once each keep their own bindings and rows; a finished one runs again.
TEST_F(PgDbTest, PreparedStatementsAreCachedAndIndependent) {
  RawExec("CREATE TABLE n (v BIGINT)");
  RawExec("INSERT INTO n SELECT generate_series(1, 5)");
  const char* q = "SELECT v FROM n WHERE v>=? ORDER BY v";
  auto l = Lease();
  auto a = l->Prepare(q);
  auto b = l->Prepare(q);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->Bind(int64_t{4}).ok());
  ASSERT_TRUE(b->Bind(int64_t{2}).ok());
  std::vector<int64_t> got;
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(*a->Step());
    got.push_back(a->Int(0));
    ASSERT_TRUE(*b->Step());
    got.push_back(b->Int(0));
  }
  EXPECT_EQ(got, (std::vector<int64_t>{4, 2, 5, 3}));
  EXPECT_FALSE(*a->Step());
  ASSERT_TRUE(*a->Step());  // ran again
  EXPECT_EQ(a->Int(0), 4);

  auto count = l->Prepare("SELECT count(*) FROM pg_prepared_statements");
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(*count->Step());
  EXPECT_EQ(count->Int(0), 2);  // q and the count itself
}

TEST_F(PgDbTest, TransactionsRollBackUnlessCommitted) {
  RawExec("CREATE TABLE tx (v TEXT UNIQUE)");
  auto insert = [](sql::Tx& tx, const char* v) {
    return tx.conn().Run("INSERT INTO tx VALUES(?)", v);
  };
  {
    auto l = Lease(true);
    auto tx = sql::Tx::Begin(l);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(insert(*tx, "dropped").ok());
  }
  {
    auto l = Lease(true);
    auto tx = sql::Tx::Begin(l);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(insert(*tx, "kept").ok());
    EXPECT_TRUE(tx->Commit().ok());
  }
  {
    // A failed statement aborts the transaction: the commit must say so.
    auto l = Lease(true);
    auto tx = sql::Tx::Begin(l);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(insert(*tx, "lost").ok());
    EXPECT_EQ(insert(*tx, "kept").code(), core::Code::kAlreadyExists);
    EXPECT_FALSE(insert(*tx, "after").ok());
    auto st = tx->Commit();
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("rolled back"), std::string::npos) << st.message();
  }
  EXPECT_EQ(Raw("SELECT string_agg(v, ',' ORDER BY v) FROM tx"), "kept");
  // The statement prepared inside the rolled-back transactions still works.
  {
    auto l = Lease(true);
    auto tx = sql::Tx::Begin(l);
    ASSERT_TRUE(tx.ok());
    auto st = insert(*tx, "again");
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_TRUE(tx->Commit().ok());
  }
  EXPECT_EQ(Raw("SELECT count(*) FROM tx"), "2");
}

TEST_F(PgDbTest, PoolStaysWithinItsBoundAndKeepsAConnectionForTheWriter) {
  // Sessions on the test's database, asked from another one; closed ones
  // take a moment to leave the list.
  auto server = [&](const std::string& want) {
    std::string got;
    for (int i = 0; i < 500; i++) {
      auto r = server_->Query(
          "postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db_ + "'");
      if (!r.ok()) return r.status().message();
      got = r->value_or("");
      if (got == want) break;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  };
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      for (int j = 0; j < 10; j++) {
        auto l = pool_->Read();
        ASSERT_TRUE(l.ok()) << l.status().message();
        int n = ++inside;
        int m = most.load();
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
        auto st = (*l)->Exec("SELECT 1");
        EXPECT_TRUE(st.ok()) << st.message();
        std::this_thread::sleep_for(1ms);
        --inside;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(most.load(), 3);  // the fourth is kept for the writer
  EXPECT_EQ(server("3"), "3");

  // With every reader's place taken, a writer still gets one at once, and
  // a second writer waits for the first.
  std::vector<sql::Lease> reads;
  for (int i = 0; i < 3; i++) reads.push_back(Lease());
  auto w = pool_->Write();
  ASSERT_TRUE(w.ok());
  std::atomic<bool> second{false};
  std::thread t([&] {
    auto l = pool_->Write();
    EXPECT_TRUE(l.ok());
    second = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second.load());
  { auto drop = std::move(*w); }
  t.join();
  EXPECT_TRUE(second.load());
  EXPECT_EQ(server("4"), "4");
  reads.clear();

  EXPECT_TRUE(pool_->Close().ok());
  EXPECT_EQ(server("0"), "0");
  EXPECT_FALSE(pool_->Read().ok());
  EXPECT_FALSE(pool_->Write().ok());
}

// The server ends a session while a statement runs: that call fails, the
// next one gets a fresh connection.
TEST_F(PgDbTest, ConnectionLostMidStatementFailsThatCallOnly) {
  std::string victim;
  {
    auto l = Lease();
    victim = BackendPID(l.conn());
  }
  ASSERT_FALSE(victim.empty());
  core::Status lost;
  std::thread t([&] {
    // The only idle connection: the one whose session is known.
    auto l = Lease();
    auto st = l->Prepare("SELECT pg_sleep(30)");
    lost = st.ok() ? st->Exec() : st.status();
  });
  // Wait until the statement runs, then end its session.
  std::string state;
  for (int i = 0; i < 1000 && state != "active"; i++) {
    std::this_thread::sleep_for(10ms);
    state = Raw("SELECT state FROM pg_stat_activity WHERE pid = " + victim);
  }
  EXPECT_EQ(Raw("SELECT pg_terminate_backend(" + victim + ", 10000)"), "t");
  t.join();
  EXPECT_FALSE(lost.ok());
  EXPECT_FALSE(lost.message().empty());

  // Each of the four connections the next calls get is a live one.
  std::vector<sql::Lease> all;
  all.push_back(Lease(true));
  for (int i = 0; i < 3; i++) all.push_back(Lease());
  for (auto& l : all) {
    std::string pid = BackendPID(l.conn());
    EXPECT_FALSE(pid.empty());
    EXPECT_NE(pid, victim);
  }
}

// A session the server ended while its connection sat idle in the pool is
// replaced before anyone uses it; so is one given back inside a transaction.
TEST_F(PgDbTest, IdleConnectionsTheServerClosedAreReplaced) {
  std::string first;
  {
    auto l = Lease();
    first = BackendPID(l.conn());
  }
  EXPECT_EQ(Raw("SELECT pg_terminate_backend(" + first + ", 10000)"), "t");
  std::string second;
  {
    auto l = Lease();
    second = BackendPID(l.conn());
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    ASSERT_TRUE(l->Exec("BEGIN").ok());  // and never ended
  }
  auto l = Lease();
  std::string third = BackendPID(l.conn());
  EXPECT_NE(third, second);
  EXPECT_EQ(PQtransactionStatus(static_cast<pg::Conn&>(l.conn()).raw()), PQTRANS_IDLE);
}

TEST_F(PgDbTest, UnreachableServerIsAnErrorOfEachCall) {
  auto pool = pg::NewPool("postgresql:///nosuchdb?host=" + std::string("/nonexistent"), 2);
  for (int i = 0; i < 3; i++) {
    auto l = pool->Read();
    ASSERT_FALSE(l.ok());
    EXPECT_NE(l.status().message().find("/nonexistent"), std::string::npos) << l.status().message();
  }
  EXPECT_TRUE(pool->Close().ok());  // hangs if a failed open kept its place
}

// Connections get defaults the URI may override, except the encoding.
TEST_F(PgDbTest, ConnectionDefaultsAndWhatTheURIOverrides) {
  auto show = [](sql::Pool& pool, const std::string& setting) {
    auto l = pool.Read();
    EXPECT_TRUE(l.ok()) << l.status().message();
    if (!l.ok()) return std::string();
    auto st = (*l)->Prepare("SELECT current_setting('" + setting + "')");
    EXPECT_TRUE(st.ok());
    if (!st.ok() || !*st->Step()) return std::string();
    return st->Text(0);
  };
  EXPECT_EQ(show(*pool_, "statement_timeout"), "30s");
  EXPECT_EQ(show(*pool_, "application_name"), "ferncot");
  EXPECT_EQ(show(*pool_, "client_encoding"), "UTF8");

  auto other = pg::NewPool(uri_ +
                               "&options=-c%20statement_timeout%3D5s&application_name=node-2"
                               "&client_encoding=LATIN1",
                           1);
  EXPECT_EQ(show(*other, "statement_timeout"), "5s");
  EXPECT_EQ(show(*other, "application_name"), "node-2");
  EXPECT_EQ(show(*other, "client_encoding"), "UTF8");
}

// A password in the setting never shows in an error text, whatever piece of
// the URI libpq quotes.
TEST(PgConnTest, ErrorsNeverShowThePassword) {
  const char* uris[] = {
      "postgresql://ferncot:pw-S3cret@/nosuchdb?host=/nonexistent",
      "postgresql://ferncot:pw-S3cret@[::1/db",                   // quoted whole
      "postgresql://ferncot:pw-S3cret%zz@/db?host=/nonexistent",  // a bad escape
      "postgresql://ferncot:pw-S3cret%2F%40@/db?host=/nonexistent&port=x",
      "postgresql:///db?host=/nonexistent&password=pw-S3cret%zz",
      "postgresql:///db?host=/nonexistent&pass%77ord=pw-S3cret&port=x",
      "postgres://ferncot:pw-S3cret@localhost:notaport/db",
  };
  for (const char* uri : uris) {
    auto s = Store::Open(uri);
    ASSERT_FALSE(s.ok()) << uri;
    const std::string msg = s.status().message();
    EXPECT_EQ(msg.rfind("migrate: ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("S3cret"), std::string::npos) << msg;
  }
  EXPECT_EQ(pg::RedactPassword("auth for u:a@b/ a%40b failed",
                               "postgresql://u:a%40b@h/db?password=other"),
            "auth for u:xxxxx/ xxxxx failed");
  EXPECT_EQ(pg::RedactPassword("other xother", "postgresql://u@h/db?password=other"),
            "xxxxx xxxxxx");
  EXPECT_EQ(pg::RedactPassword("no secret here", "postgresql://u@h/db"), "no secret here");
}

}  // namespace
}  // namespace store::testing
