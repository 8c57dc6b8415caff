// A thin RAII layer over SQLite: connections, cached prepared statements,
// a bounded pool and transactions.
//
// Pool hands out Leases on at most `max` connections, opened lazily with the
// URI file name and the pragmas given to it. Callers that find every
// connection busy wait for one. A write lease also holds the pool's writer
// lock, so writers of this process queue here instead of sleeping in
// SQLite's busy handler (which holds their connections and starves readers);
// the busy timeout then only matters against other processes. Read leases
// use at most max-1 connections, so the one writer never waits for readers.
// A thread holds at most one lease at a time (never nest them).
//
// Stmt is a cached prepared statement borrowed from a lease's connection; it
// is reset when dropped and must not outlive the lease. Preparing the same
// SQL again while an earlier Stmt of it is still alive gives a one-off
// statement instead of the busy cached one.
//
// Pool is safe for concurrent use; a Lease and its statements belong to the
// thread that took them.
#pragma once

#include <sqlite3.h>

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

namespace store::sql {

// The error of a single-row query that found nothing: code kNotFound.
// SQLite's errors carry kAlreadyExists for a unique or primary-key
// violation and kError for everything else.
core::Status NoRows();

class Conn;

class Stmt {
 public:
  Stmt(Stmt&& o) noexcept
      : conn_(o.conn_),
        st_(std::exchange(o.st_, nullptr)),
        inUse_(std::exchange(o.inUse_, nullptr)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds the arguments to the positional parameters 1..n.
  template <typename... Args>
  core::Status Bind(const Args&... args) {
    return BindFrom(1, args...);
  }
  // Binds the arguments to the positional parameters first, first+1, ...
  // (one row of a multi-row statement).
  template <typename... Args>
  core::Status BindFrom(int first, const Args&... args) {
    return bindAll(first, true, args...);
  }
  // BindFrom without copying the texts, which must then stay alive and
  // unchanged until the statement has been stepped for the last time (it
  // is dropped or bound again): for the many texts of multi-row writes.
  template <typename... Args>
  core::Status BindBorrowed(int first, const Args&... args) {
    return bindAll(first, false, args...);
  }

  // One step: true when a row is ready, false when done.
  core::Result<bool> Step();
  // Steps to the end, for statements that return no rows.
  core::Status Exec();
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

  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  bool Bool(int col) const { return sqlite3_column_int64(st_, col) != 0; }
  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string Text(int col) const;
  std::optional<std::string> NullableText(int col) const;

 private:
  friend class Conn;
  // inUse: the cache's flag for a cached statement; null for a one-off
  // statement, which is finalized when dropped.
  Stmt(Conn* conn, sqlite3_stmt* st, bool* inUse) : conn_(conn), st_(st), inUse_(inUse) {}

  template <typename... Args>
  core::Status bindAll(int first, [[maybe_unused]] bool copy, const Args&... args) {
    int i = first;
    core::Status st;
    ((st.ok() ? (st = bindOne(i++, args, copy), 0) : 0), ...);
    return st;
  }
  core::Status bindOne(int i, int64_t v, bool copy);
  core::Status bindOne(int i, int v, bool copy) {
    return bindOne(i, static_cast<int64_t>(v), copy);
  }
  core::Status bindOne(int i, bool v, bool copy) {
    return bindOne(i, static_cast<int64_t>(v ? 1 : 0), copy);
  }
  core::Status bindOne(int i, std::string_view v, bool copy);
  core::Status bindOne(int i, const std::string& v, bool copy) {
    return bindOne(i, std::string_view(v), copy);
  }
  core::Status bindOne(int i, const char* v, bool copy) {
    return bindOne(i, std::string_view(v), copy);
  }
  core::Status bindOne(int i, std::nullopt_t, bool copy);
  template <typename T>
  core::Status bindOne(int i, const std::optional<T>& v, bool copy) {
    return v ? bindOne(i, *v, copy) : bindOne(i, std::nullopt, copy);
  }

  Conn* conn_;
  sqlite3_stmt* st_;
  bool* inUse_;
};

class Conn {
 public:
  static core::Result<std::unique_ptr<Conn>> Open(const std::string& uri,
                                                  const std::vector<std::string>& pragmas);
  ~Conn();

  // A cached prepared statement for this SQL text.
  core::Result<Stmt> Prepare(std::string_view sql);
  // One statement that returns no rows: prepared (cached), bound to args and
  // stepped to the end.
  template <typename... Args>
  core::Status Run(std::string_view sql, const Args&... args) {
    auto st = Prepare(sql);
    if (!st.ok()) return st.status();
    if (auto b = st->Bind(args...); !b.ok()) return b;
    return st->Exec();
  }
  // Runs SQL without caching (schema statements, BEGIN/COMMIT).
  core::Status Exec(const char* sql);

  int64_t LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
  core::Status error() const;  // the connection's current error, text and code
  sqlite3* raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  struct Cached {
    sqlite3_stmt* st = nullptr;
    bool inUse = false;
  };
  sqlite3* db_;
  // Node-based, so the address of an entry's inUse flag stays valid.
  std::unordered_map<std::string, Cached> cache_;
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
  // writerLock false leaves writers to SQLite's busy handler alone (kept for
  // measuring the two against each other; the store always uses the lock).
  Pool(std::string uri, std::vector<std::string> pragmas, int max, bool writerLock = true);
  ~Pool();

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

  const std::string uri_;
  const std::vector<std::string> pragmas_;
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

  std::mutex writer_;  // held for the life of a write lease
};

// BEGIN IMMEDIATE on construction: the write lock is taken at once, so a
// transaction never fails half-way on a lock upgrade. Rolled back when
// dropped without Commit.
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

}  // namespace store::sql
