#include "store/db.h"

namespace store::sql {
namespace {

// The codes callers branch on, from SQLite's extended result code (the
// connections have extended codes switched on).
core::Code codeOf(int extended) {
  switch (extended) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return core::Code::kAlreadyExists;
    default:
      return core::Code::kError;
  }
}

}  // namespace

core::Status NoRows() {
  return core::Status::Error("sql: no rows in result set", core::Code::kNotFound);
}

// ---- Stmt

Stmt::~Stmt() {
  if (!st_) return;
  if (!inUse_) {
    sqlite3_finalize(st_);
    return;
  }
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  *inUse_ = false;
}

core::Status Stmt::bindOne(int i, int64_t v, bool) {
  if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) return conn_->error();
  return core::OkStatus();
}

core::Status Stmt::bindOne(int i, std::string_view v, bool copy) {
  if (sqlite3_bind_text64(st_, i, v.data(), v.size(), copy ? SQLITE_TRANSIENT : SQLITE_STATIC,
                          SQLITE_UTF8) != SQLITE_OK) {
    return conn_->error();
  }
  return core::OkStatus();
}

core::Status Stmt::bindOne(int i, std::nullopt_t, bool) {
  if (sqlite3_bind_null(st_, i) != SQLITE_OK) return conn_->error();
  return core::OkStatus();
}

core::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->error();
}

core::Status Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r.ok()) return r.status();
    if (!*r) return core::OkStatus();
  }
}

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Stmt::NullableText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

// ---- Conn

core::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& uri,
                                               const std::vector<std::string>& pragmas) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      uri.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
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
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.st);
  sqlite3_close_v2(db_);
}

core::Result<Stmt> Conn::Prepare(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end() && !it->second.inUse) {
    it->second.inUse = true;
    return Stmt(this, it->second.st, &it->second.inUse);
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return error();
  }
  if (it != cache_.end()) return Stmt(this, st, nullptr);
  auto& c = cache_[std::move(key)];
  c.st = st;
  c.inUse = true;
  return Stmt(this, st, &c.inUse);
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

// ---- Lease and Pool

Lease::~Lease() {
  if (pool_) pool_->give(conn_, writer_);
}

Pool::Pool(std::string uri, std::vector<std::string> pragmas, int max, bool writerLock)
    : uri_(std::move(uri)), pragmas_(std::move(pragmas)), max_(max), writerLock_(writerLock) {}

Pool::~Pool() { (void)Close(); }

core::Result<Lease> Pool::Read() { return take(false); }

core::Result<Lease> Pool::Write() { return take(true); }

core::Result<Lease> Pool::take(bool writer) {
  writer = writer && writerLock_;
  if (writer) writer_.lock();
  // With the writer lock at most one writer is out at a time; keeping one
  // connection out of the readers' reach means it never waits behind them.
  const int readerMax = writerLock_ && max_ > 1 ? max_ - 1 : max_;
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) {
      lk.unlock();
      if (writer) writer_.unlock();
      return core::Status::Error("sql: database is closed");
    }
    if (writer || readers_ < readerMax) {
      if (!idle_.empty()) {
        Conn* c = idle_.back();
        idle_.pop_back();
        out_++;
        if (!writer) readers_++;
        return Lease(this, c, writer);
      }
      if (static_cast<int>(all_.size()) + opening_ < max_) {
        // Opening may touch the file (and wait on its lock); do it outside
        // mu_ with the place reserved.
        opening_++;
        out_++;
        if (!writer) readers_++;
        lk.unlock();
        auto c = Conn::Open(uri_, pragmas_);
        lk.lock();
        opening_--;
        if (!c.ok()) {
          // As in Give: nothing of the pool is touched once mu_ is let go.
          if (writer) writer_.unlock();
          out_--;
          if (!writer) readers_--;
          cv_.notify_all();
          return c.status();
        }
        all_.push_back(std::move(*c));
        return Lease(this, all_.back().get(), writer);
      }
    }
    cv_.wait(lk);
  }
}

void Pool::give(Conn* c, bool writer) {
  // Once the lease is counted back, Close may return and the pool go away:
  // nothing of it may be touched after mu_ is released. So the writer lock
  // goes first (the connection is no longer used) and the waiters are woken
  // under mu_.
  if (writer) writer_.unlock();
  std::lock_guard lk(mu_);
  idle_.push_back(c);
  out_--;
  if (!writer) readers_--;
  cv_.notify_all();
}

core::Status Pool::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  cv_.notify_all();  // callers waiting for a connection give up now
  cv_.wait(lk, [&] { return out_ == 0; });
  idle_.clear();
  all_.clear();
  return core::OkStatus();
}

// ---- Tx

core::Result<Tx> Tx::Begin(Lease& lease) {
  if (auto st = lease->Exec("BEGIN IMMEDIATE"); !st.ok()) return st;
  return Tx(&lease);
}

Tx::~Tx() {
  if (lease_) (void)lease_->conn().Exec("ROLLBACK");
}

core::Status Tx::Commit() {
  Lease* l = std::exchange(lease_, nullptr);
  auto st = l->conn().Exec("COMMIT");
  if (!st.ok()) (void)l->conn().Exec("ROLLBACK");
  return st;
}

}  // namespace store::sql
