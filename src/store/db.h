// The store's connection layer, one interface over its two backends: SQLite
// (store/sqlite_db.h), the default, and PostgreSQL (store/pg_db.h), which
// several nodes can share. The store's operations are written once against
// it: SQL with "?" placeholders, and the few statements that differ taken
// from the connection's Dialect.
//
// Pool hands out Leases on at most `max` connections, opened lazily by the
// backend's opener. Callers that find every connection busy wait for one. A
// write lease also holds the pool's writer lock, so writers of this process
// queue here instead of inside the database (SQLite's busy handler holds
// their connections and starves readers); read leases use at most max-1
// connections, so the one writer never waits for readers. A thread holds at
// most one lease at a time (never nest them). A connection that cannot be
// used again (PostgreSQL's, once the server has closed it) is dropped when
// given back or found dead while idle, and its place opens a fresh one.
//
// Stmt is a prepared statement borrowed from a lease's connection (prepared
// once per connection and SQL text, then cached); it is reset when dropped
// and must not outlive the lease. Preparing the same SQL again while an
// earlier Stmt of it is still alive gives a statement of its own.
//
// Tx is a transaction that writes: it takes the database's write lock at its
// first statement (SQLite's BEGIN IMMEDIATE; on PostgreSQL an advisory lock
// that every node's write transactions share), so transactions never fail
// half-way on a lock and run one at a time whichever node starts them.
//
// Errors: a single-row query that finds nothing is NoRows() (kNotFound); a
// unique or primary key taken is kAlreadyExists; everything else kError,
// with the database's own text.
//
// Pool is safe for concurrent use; a Lease and its statements belong to the
// thread that took them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"

namespace store::sql {

// The error of a single-row query that found nothing: code kNotFound.
core::Status NoRows();

enum class Backend { kSQLite, kPostgres };

// The statements that differ between the backends. The store's SQL is
// written in SQLite's words; where PostgreSQL needs others, they come from
// here, so that is the one place that knows.
class Dialect {
 public:
  static const Dialect& Of(Backend b);
  Backend backend() const { return backend_; }

  // An insert that leaves alone a row whose unique key is taken; `into` is
  // what follows "INSERT INTO ": the table, its columns and the VALUES or
  // SELECT.
  std::string InsertOrIgnore(std::string_view into) const;

  // A schema statement written for SQLite (CREATE TABLE or CREATE INDEX IF
  // NOT EXISTS, ALTER TABLE ... ADD COLUMN), in this backend's words. On
  // PostgreSQL: INTEGER becomes BIGINT, "INTEGER PRIMARY KEY" (with or
  // without AUTOINCREMENT) an identity key that never gives an id twice,
  // TEXT collates as "C" (byte order, as SQLite compares), a table without
  // an integer key gains a `rowid` identity column standing in for SQLite's
  // implicit one (so "ORDER BY rowid" gives insertion order on both), and an
  // added column is added only if it is not there. Other statements (CREATE
  // INDEX) pass unchanged.
  std::string Schema(std::string_view ddl) const;

  // One row when the table, index or view named by the parameter exists.
  const char* ObjectExists() const;
  // One row when the table named by the first parameter has the column
  // named by the second.
  const char* ColumnExists() const;

 private:
  explicit Dialect(Backend b) : backend_(b) {}
  Backend backend_;
};

// ---- What a backend implements

// One prepared statement of a backend, with its bindings and current row.
class StmtBackend {
 public:
  virtual ~StmtBackend() = default;
  // Back to the start, bindings cleared.
  virtual void reset() = 0;
  virtual core::Status bindInt(int i, int64_t v) = 0;
  virtual core::Status bindText(int i, std::string_view v) = 0;
  // bindText without a copy of the text where the backend can do without
  // one: the text stays alive and unchanged until the statement is reset.
  virtual core::Status bindTextBorrowed(int i, std::string_view v) { return bindText(i, v); }
  virtual core::Status bindNull(int i) = 0;
  virtual core::Result<bool> step() = 0;
  virtual core::Status exec() = 0;
  virtual int64_t columnInt(int col) const = 0;
  virtual bool columnBool(int col) const = 0;
  virtual bool columnIsNull(int col) const = 0;
  virtual std::string columnText(int col) const = 0;
  // The Stmt that borrowed it is done: reset it and give it back to its
  // connection's cache, or delete it when it was one of its own.
  virtual void release() = 0;
};

class Stmt {
 public:
  explicit Stmt(StmtBackend* b) : b_(b) {}
  Stmt(Stmt&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (b_) b_->release();
  }

  // Binds the arguments to the positional parameters 1..n, replacing
  // earlier bindings (the statement starts again).
  template <typename... Args>
  core::Status Bind(const Args&... args) {
    b_->reset();
    int i = 1;
    core::Status st;
    ((st.ok() ? (st = bindOne(i++, args), 0) : 0), ...);
    return st;
  }

  // Binds the arguments to the positional parameters first, first+1, ...,
  // keeping the bindings made before: one row of a multi-row statement, on
  // a statement fresh from Prepare. The texts are not copied where the
  // backend can do without (SQLite), so they must stay alive and unchanged
  // until the statement has been stepped for the last time (dropped, or
  // bound again): for the many texts of a heartbeat's writes.
  template <typename... Args>
  core::Status BindBorrowed(int first, const Args&... args) {
    int i = first;
    core::Status st;
    ((st.ok() ? (st = bindBorrowed(i++, args), 0) : 0), ...);
    return st;
  }

  // One step: true when a row is ready, false when done; the step after the
  // last row lets the statement run again.
  core::Result<bool> Step() { return b_->step(); }
  // Runs to the end, for statements whose rows are not wanted.
  core::Status Exec() { return b_->exec(); }
  // Steps to the end, calling onRow() with each row ready; the first failed
  // step ends the walk with its error.
  template <typename Fn>
  core::Status EachRow(Fn&& onRow) {
    for (;;) {
      auto row = Step();
      if (!row.ok()) return row.status();
      if (!*row) return core::OkStatus();
      onRow();
    }
  }
  // Every row, read by scan(*this), in the order stepped; a failed step
  // fails the whole list.
  template <typename Scan>
  auto Collect(Scan&& scan) -> core::Result<std::vector<decltype(scan(*this))>> {
    std::vector<decltype(scan(*this))> out;
    if (auto st = EachRow([&] { out.push_back(scan(*this)); }); !st.ok()) return st;
    return out;
  }

  int64_t Int(int col) const { return b_->columnInt(col); }
  // An integer column (not 0), or a boolean one.
  bool Bool(int col) const { return b_->columnBool(col); }
  bool IsNull(int col) const { return b_->columnIsNull(col); }
  std::string Text(int col) const { return b_->columnText(col); }
  std::optional<std::string> NullableText(int col) const {
    if (IsNull(col)) return std::nullopt;
    return Text(col);
  }

 private:
  core::Status bindOne(int i, int64_t v) { return b_->bindInt(i, v); }
  core::Status bindOne(int i, int v) { return b_->bindInt(i, v); }
  core::Status bindOne(int i, bool v) { return b_->bindInt(i, v ? 1 : 0); }
  core::Status bindOne(int i, std::string_view v) { return b_->bindText(i, v); }
  core::Status bindOne(int i, const std::string& v) { return b_->bindText(i, v); }
  core::Status bindOne(int i, const char* v) { return b_->bindText(i, v); }
  core::Status bindOne(int i, std::nullopt_t) { return b_->bindNull(i); }
  template <typename T>
  core::Status bindOne(int i, const std::optional<T>& v) {
    return v ? bindOne(i, *v) : b_->bindNull(i);
  }
  template <typename T>
  core::Status bindBorrowed(int i, const T& v) {
    return bindOne(i, v);
  }
  core::Status bindBorrowed(int i, std::string_view v) { return b_->bindTextBorrowed(i, v); }
  core::Status bindBorrowed(int i, const std::string& v) { return b_->bindTextBorrowed(i, v); }
  template <typename T>
  core::Status bindBorrowed(int i, const std::optional<T>& v) {
    return v ? bindBorrowed(i, *v) : b_->bindNull(i);
  }

  StmtBackend* b_;
};

class Conn {
 public:
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A cached prepared statement for this SQL text.
  core::Result<Stmt> Prepare(std::string_view sql) {
    auto b = prepare(sql);
    if (!b.ok()) return b.status();
    return Stmt(*b);
  }
  // One statement that returns no rows: prepared (cached), bound to args and
  // run.
  template <typename... Args>
  core::Status Run(std::string_view sql, const Args&... args) {
    auto st = Prepare(sql);
    if (!st.ok()) return st.status();
    if (auto b = st->Bind(args...); !b.ok()) return b;
    return st->Exec();
  }
  // Runs SQL without parameters or caching (schema statements); may hold
  // several statements.
  virtual core::Status Exec(const char* sql) = 0;

  const Dialect& dialect() const { return dialect_; }

 protected:
  explicit Conn(Backend b) : dialect_(Dialect::Of(b)) {}

 private:
  friend class Pool;
  friend class Tx;

  virtual core::Result<StmtBackend*> prepare(std::string_view sql) = 0;
  // A transaction that takes the write lock at once.
  virtual core::Status begin() = 0;
  // Commits; a failed commit leaves the transaction rolled back.
  virtual core::Status commit() = 0;
  virtual void rollback() = 0;
  // False when the connection cannot be used again: it is then closed
  // instead of going back to the pool.
  virtual bool reusable() const { return true; }
  // False when the connection died while idle in the pool.
  virtual bool alive() { return true; }

  const Dialect& dialect_;
};

class Pool;

// One borrowed connection; given back when dropped.
class Lease {
 public:
  Lease(Lease&& o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)),
        conn_(std::exchange(o.conn_, nullptr)),
        writer_(o.writer_) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Conn& conn() { return *conn_; }
  Conn* operator->() { return conn_; }

 private:
  friend class Pool;
  Lease(Pool* pool, Conn* conn, bool writer) : pool_(pool), conn_(conn), writer_(writer) {}
  Pool* pool_;
  Conn* conn_;
  bool writer_;
};

class Pool {
 public:
  using Opener = std::function<core::Result<std::unique_ptr<Conn>>()>;

  // writerLock false leaves the writers of this process to the database's
  // own locking (kept for measuring the two against each other; the store
  // always uses the lock).
  Pool(Opener open, int max, bool writerLock = true);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for reads; waits while all are busy.
  core::Result<Lease> Read();
  // A connection for writes; queues behind other writers of this process.
  core::Result<Lease> Write();

  // Stops new leases, waits for outstanding ones, closes every connection.
  core::Status Close();

 private:
  friend class Lease;
  core::Result<Lease> take(bool writer);
  void give(Conn* c, bool writer);
  // Takes c out of all_ (under mu_); the caller closes it.
  std::unique_ptr<Conn> drop(Conn* c);

  const Opener open_;
  const int max_;
  const bool writerLock_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> all_;
  std::vector<Conn*> idle_;
  int opening_ = 0;  // connections being opened outside mu_; they count against max_
  int out_ = 0;      // leases handed out plus connections being opened
  int readers_ = 0;  // leases out that do not hold the writer lock
  bool closed_ = false;
  const Conn* lastWriter_ = nullptr;  // the connection of the latest write lease

  std::mutex writer_;  // held for the life of a write lease
};

// A transaction that writes, begun on construction and rolled back when
// dropped without Commit. After a failed statement PostgreSQL (unlike
// SQLite) fails every later statement of the transaction until a savepoint
// is rolled back to, and a Commit then reports that it rolled back.
class Tx {
 public:
  static core::Result<Tx> Begin(Lease& lease);
  Tx(Tx&& o) noexcept : lease_(std::exchange(o.lease_, nullptr)) {}
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();
  core::Status Commit();
  Conn& conn() { return lease_->conn(); }

 private:
  explicit Tx(Lease* lease) : lease_(lease) {}
  Lease* lease_;
};

// A part of a transaction that may fail on its own: dropped without Release,
// it undoes its statements and leaves the transaction usable, with what came
// before it intact. Savepoints nest; release or drop them in reverse order.
class Savepoint {
 public:
  static core::Result<Savepoint> Begin(Tx& tx);
  Savepoint(Savepoint&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();
  // Keeps the savepoint's statements as part of the transaction. When it
  // fails, the savepoint stays, to be rolled back.
  core::Status Release();
  // Undoes the savepoint's statements now; an error means they could not
  // be undone (the transaction may then hold them, or be gone).
  core::Status Rollback();

 private:
  explicit Savepoint(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

}  // namespace store::sql
