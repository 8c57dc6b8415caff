// A thin RAII layer over libpq, PostgreSQL's C client library, in the shape
// of the SQLite layer (store/db.h): connections, cached prepared statements,
// a bounded pool and transactions, so that the store's operations can be
// written once over either. libpq's C interface rather than libpqxx, whose
// errors are exceptions: here, as everywhere in the store, errors are values.
//
// Statements use SQLite's "?" placeholders; Prepare numbers them $1..$n
// (NumberPlaceholders). Parameters travel as text with their types left to
// the server, which takes each from its place in the statement, much as
// typeless SQLite takes anything: an integer arrives as its decimal text, a
// boolean as 1 or 0 (which integer and boolean columns both accept). A
// parameter whose place tells no type ("? IS NULL") needs a cast ("?::text").
// PostgreSQL text holds no NUL byte and libpq sends text parameters as C
// strings, so binding a text with a NUL fails instead of cutting it short.
// Rows are read as text and converted by the accessors.
//
// Errors carry the server's primary message. SQLSTATE 23505 (a unique or
// primary key taken) becomes kAlreadyExists, a single-row query that finds
// nothing is NoRows() (kNotFound); CodeForSQLState holds the whole mapping.
//
// A connection the server has closed fails the call that finds out; the
// lease then drops it when given back, so the next call opens a fresh one.
// An idle connection that the server closed is noticed before it is handed
// out, and replaced. Nothing is retried.
//
// Pool hands out Leases on at most `max` connections, opened lazily, with the
// same rules as the SQLite pool: callers wait while every connection is
// busy; a write lease holds the pool's writer lock, so writes of this process
// (and the transactions, which begin on write leases) run one at a time as
// they do on SQLite; read leases use at most max-1 connections, so the writer
// never waits for readers. Other processes are kept apart by the database's
// own locks. A thread holds at most one lease at a time (never nest them).
//
// Stmt is a prepared statement of its lease's connection (prepared once per
// connection and SQL text, then cached) with its own bindings and result; it
// must not outlive the lease. Several Stmts of one SQL may be alive at once.
//
// Pool is safe for concurrent use; a Lease and its statements belong to the
// thread that took them.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/status.h"

namespace store::pg {

// The error of a single-row query that found nothing: code kNotFound.
core::Status NoRows();

// Our code for a server's SQLSTATE: the one place errors are told apart.
core::Code CodeForSQLState(std::string_view sqlstate);

// Numbers the "?" placeholders of sql as $1..$n. A "?" inside a quoted
// literal ('...'), a quoted name ("...") or a comment stays as it is;
// E'...' strings and dollar quoting are not understood, so keep "?" out of
// them.
std::string NumberPlaceholders(std::string_view sql);

class Conn;

class Stmt {
 public:
  Stmt(Stmt&&) noexcept = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() = default;

  // Binds the arguments to the parameters 1..n, replacing earlier ones.
  template <typename... Args>
  core::Status Bind(const Args&... args) {
    params_.clear();
    res_.reset();
    core::Status st;
    ((st.ok() ? (st = bindOne(args), 0) : 0), ...);
    return st;
  }

  // One step: true when a row is ready, false when done. The first step
  // runs the statement; the one after the last row lets the next run again.
  core::Result<bool> Step();
  // Runs the statement, for statements whose rows are not wanted.
  core::Status Exec();
  // Steps to the end, calling onRow() with each row ready; a failed run
  // ends the walk with its error.
  template <typename Fn>
  core::Status EachRow(Fn&& onRow) {
    for (;;) {
      auto row = Step();
      if (!row.ok()) return row.status();
      if (!*row) return core::OkStatus();
      onRow();
    }
  }
  // Every row, read by scan(*this), in the order stepped.
  template <typename Scan>
  auto Collect(Scan&& scan) -> core::Result<std::vector<decltype(scan(*this))>> {
    std::vector<decltype(scan(*this))> out;
    if (auto st = EachRow([&] { out.push_back(scan(*this)); }); !st.ok()) return st;
    return out;
  }

  int64_t Int(int col) const;
  bool Bool(int col) const;  // a boolean column, or an integer one (not 0)
  bool IsNull(int col) const;
  std::string Text(int col) const;
  std::optional<std::string> NullableText(int col) const;

 private:
  friend class Conn;
  struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
  };

  Stmt(Conn* conn, std::string name) : conn_(conn), name_(std::move(name)) {}

  core::Status run();
  // The value at col of the current row; null when NULL or out of range.
  const char* value(int col) const;

  core::Status bindOne(int64_t v) { return bindOne(std::to_string(v)); }
  core::Status bindOne(int v) { return bindOne(static_cast<int64_t>(v)); }
  core::Status bindOne(bool v) { return bindOne(std::string_view(v ? "1" : "0")); }
  core::Status bindOne(std::string_view v);
  core::Status bindOne(const std::string& v) { return bindOne(std::string_view(v)); }
  core::Status bindOne(const char* v) { return bindOne(std::string_view(v)); }
  core::Status bindOne(std::nullopt_t) {
    params_.emplace_back(std::nullopt);
    return core::OkStatus();
  }
  template <typename T>
  core::Status bindOne(const std::optional<T>& v) {
    return v ? bindOne(*v) : bindOne(std::nullopt);
  }

  Conn* conn_;
  std::string name_;  // the prepared statement's name on the connection
  std::vector<std::optional<std::string>> params_;
  std::unique_ptr<PGresult, Clear> res_;  // set while a run's rows are read
  int row_ = -1;
};

class Conn {
 public:
  // uri: a PostgreSQL connection URI or key=value string.
  static core::Result<std::unique_ptr<Conn>> Open(const std::string& uri);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The prepared statement for this SQL text, prepared on first use.
  core::Result<Stmt> Prepare(std::string_view sql);
  // One statement that returns no rows: prepared (cached), bound to args and
  // run.
  template <typename... Args>
  core::Status Run(std::string_view sql, const Args&... args) {
    auto st = Prepare(sql);
    if (!st.ok()) return st.status();
    if (auto b = st->Bind(args...); !b.ok()) return b;
    return st->Exec();
  }
  // Runs SQL without parameters or caching (schema statements, BEGIN);
  // may hold several statements.
  core::Status Exec(const char* sql);

  // False once the connection is lost or left inside a transaction: it is
  // then closed instead of going back to the pool.
  bool reusable() const;
  // False when the server has closed the connection since it was last used.
  bool alive();
  PGconn* raw() const { return pg_; }

 private:
  friend class Stmt;
  friend class Tx;
  explicit Conn(PGconn* pg) : pg_(pg) {}
  // Exec's work; gives the command tag ("COMMIT", "ROLLBACK", ...).
  core::Result<std::string> command(const char* sql);
  // The error of a failed result (or of the connection, when res is null).
  core::Status error(const PGresult* res) const;

  PGconn* pg_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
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
  Pool(std::string uri, int max);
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

  const std::string uri_;  // may hold a password: never logged
  const int max_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> all_;
  std::vector<Conn*> idle_;
  int opening_ = 0;  // connections being opened outside mu_; they count against max_
  int out_ = 0;      // leases handed out plus connections being opened
  int readers_ = 0;  // leases out that do not hold the writer lock
  bool closed_ = false;

  std::mutex writer_;  // held for the life of a write lease
};

// BEGIN on construction, rolled back when dropped without Commit. After a
// failed statement PostgreSQL (unlike SQLite) fails every later statement of
// the transaction, and Commit then reports that it was rolled back.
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

}  // namespace store::pg
