/*
 * Runs the store's SQL on SQLite: it opens connections, prepares and caches statements, binds and
 * reads values, and turns SQLite's errors into statuses. Conn::prepare lends out a Stmt, the
 * caller binds and steps it, and release gives it back to the cache or deletes it. Statements
 * point back to their Conn for error texts, so they must not outlive it. Connections are opened
 * without SQLite's own mutex, so one may be used by only one thread at a time.
 */
#include "store/sqlite_db.h"

namespace store::sqlite {
namespace {

// The codes callers branch on, from SQLite's extended result code (the
// connections have extended codes switched on).
core::Code codeOf(int extended) {
  // A duplicate in a UNIQUE column gives kAlreadyExists, while a NULL in a NOT NULL column falls
  // to kError.
  switch (extended) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return core::Code::kAlreadyExists;
    default:
      return core::Code::kError;
  }
}

}  // namespace

// ---- Stmt

Stmt::~Stmt() { sqlite3_finalize(st_); }

// Resetting alone keeps the bound values; clearing them also drops pointers to borrowed text
// before the statement is used again.
void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

// A null inUse_ marks a statement outside the cache, which owns itself and is finalized here. A
// cached one is reset first, so that a half-read SELECT does not keep its read lock while idle.
void Stmt::release() {
  if (!inUse_) {
    delete this;
    return;
  }
  reset();
  *inUse_ = false;
}

core::Status Stmt::bindInt(int i, int64_t v) {
  if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) return conn_->error();
  return core::OkStatus();
}

// SQLITE_TRANSIENT makes SQLite copy the text before the call returns, so the caller may free it
// at once.
core::Status Stmt::bindText(int i, std::string_view v) {
  if (sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return conn_->error();
  }
  return core::OkStatus();
}

// SQLITE_STATIC makes no copy: the text must stay alive and unchanged until the parameter is bound
// again or cleared, or the statement is finalized.
core::Status Stmt::bindTextBorrowed(int i, std::string_view v) {
  if (sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    return conn_->error();
  }
  return core::OkStatus();
}

core::Status Stmt::bindNull(int i) {
  if (sqlite3_bind_null(st_, i) != SQLITE_OK) return conn_->error();
  return core::OkStatus();
}

core::Result<bool> Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->error();
}

// Steps to the end and discards any rows, as a statement has done all its work only at
// SQLITE_DONE.
core::Status Stmt::exec() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return r.status();
    if (!*r) return core::OkStatus();
  }
}

std::string Stmt::columnText(int col) const {
  // The text is fetched before its length, because the fetch may convert the value and change its
  // byte count. NULL gives a null pointer and so reads as an empty string.
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// ---- Conn

core::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& uri,
                                               const std::vector<std::string>& pragmas) {
  // Before the library's first use in the process (a later call is refused
  // and changes nothing): no statistics of its memory use, which nothing
  // reads and which take a global lock on every allocation.
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      uri.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open can still hand back a handle, which must be closed; its message is copied first,
  // as closing frees it.
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return core::Status::Error(msg);
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Conn> c(new Conn(db));
  for (const auto& p : pragmas) {
    if (auto st = c->Exec(p.c_str()); !st.ok()) return st;
  }
  return c;
}

Conn::~Conn() {
  cache_.clear();  // finalizes the cached statements
  sqlite3_close_v2(db_);
}

// Reuses the cached statement for the same SQL text when it is idle. If that one is still lent
// out, as with a query nested in its own row loop, the caller gets a separate, uncached statement.
core::Result<sql::StmtBackend*> Conn::prepare(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    return static_cast<sql::StmtBackend*>(it->second.st.get());
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return error();
  }
  if (it != cache_.end()) return static_cast<sql::StmtBackend*>(new Stmt(this, st, nullptr));
  // The statement keeps a pointer to its entry's inUse flag, so the entry must stay at the same
  // address while cached.
  auto& c = cache_[std::move(key)];
  c.st.reset(new Stmt(this, st, &c.inUse));
  c.inUse = true;
  return static_cast<sql::StmtBackend*>(c.st.get());
}

core::Status Conn::Exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return core::Status::Error(msg, codeOf(sqlite3_extended_errcode(db_)));
  }
  return core::OkStatus();
}

core::Status Conn::error() const {
  return core::Status::Error(sqlite3_errmsg(db_), codeOf(sqlite3_extended_errcode(db_)));
}

// BEGIN IMMEDIATE: the write lock is taken at once, so a transaction never
// fails half-way on a lock upgrade.
core::Status Conn::begin() { return Exec("BEGIN IMMEDIATE"); }

// A COMMIT that fails, for instance on a busy database, can leave the transaction open; the
// rollback ends it so that the next BEGIN can work. The caller still gets the commit's error.
core::Status Conn::commit() {
  auto st = Exec("COMMIT");
  if (!st.ok()) (void)Exec("ROLLBACK");
  return st;
}

// The result is ignored because SQLite may already have rolled back by itself after an error, and
// ROLLBACK then fails with no transaction active.
void Conn::rollback() { (void)Exec("ROLLBACK"); }

std::unique_ptr<sql::Pool> NewPool(std::string uri, std::vector<std::string> pragmas, int max,
                                   bool writerLock) {
  return std::make_unique<sql::Pool>(
      [uri = std::move(uri),
       pragmas = std::move(pragmas)]() -> core::Result<std::unique_ptr<sql::Conn>> {
        auto c = Conn::Open(uri, pragmas);
        if (!c.ok()) return c.status();
        return std::unique_ptr<sql::Conn>(std::move(*c));
      },
      max, writerLock);
}

}  // namespace store::sqlite
