#include "store/pg_db.h"

#include <poll.h>

#include <charconv>
#include <cstring>

namespace store::pg {
namespace {

// libpq's texts end in a newline and continue on tab-indented lines; one
// line reads better inside a wrapped error.
std::string oneLine(const char* msg) {
  std::string out;
  bool space = false;
  for (const char* p = msg ? msg : ""; *p; p++) {
    if (*p == '\n' || *p == '\t' || *p == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += *p;
  }
  return out;
}

// Notices ("relation already exists, skipping" and the like) would go to
// standard error outside the process log; nothing in the store needs them.
void dropNotice(void*, const char*) {}

}  // namespace

core::Status NoRows() {
  return core::Status::Error("sql: no rows in result set", core::Code::kNotFound);
}

core::Code CodeForSQLState(std::string_view sqlstate) {
  if (sqlstate == "23505") return core::Code::kAlreadyExists;  // unique_violation
  return core::Code::kError;
}

std::string NumberPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  size_t i = 0;
  // Copies sql[i..] up to and including the end marker (or to the end).
  auto copyThrough = [&](std::string_view end) {
    size_t e = sql.find(end, i);
    size_t stop = e == std::string_view::npos ? sql.size() : e + end.size();
    out.append(sql.substr(i, stop - i));
    i = stop;
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // A doubled quote inside is an escaped one: the literal goes on.
      out += c;
      i++;
      copyThrough(std::string_view(&sql[i - 1], 1));
    } else if (sql.substr(i, 2) == "--") {
      copyThrough("\n");
    } else if (sql.substr(i, 2) == "/*") {
      copyThrough("*/");
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
      i++;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

// ---- Stmt

core::Status Stmt::bindOne(std::string_view v) {
  if (v.find('\0') != std::string_view::npos) {
    return core::Errorf("sql: parameter " + std::to_string(params_.size() + 1) +
                        ": text holds a NUL byte");
  }
  params_.emplace_back(std::string(v));
  return core::OkStatus();
}

core::Status Stmt::run() {
  std::vector<const char*> values;
  values.reserve(params_.size());
  for (const auto& p : params_) values.push_back(p ? p->c_str() : nullptr);
  res_.reset(PQexecPrepared(conn_->pg_, name_.c_str(), static_cast<int>(values.size()),
                            values.data(), nullptr, nullptr, 0));
  ExecStatusType rc = res_ ? PQresultStatus(res_.get()) : PGRES_FATAL_ERROR;
  if (rc != PGRES_TUPLES_OK && rc != PGRES_COMMAND_OK) {
    core::Status st = conn_->error(res_.get());
    res_.reset();
    return st;
  }
  row_ = -1;
  return core::OkStatus();
}

core::Result<bool> Stmt::Step() {
  if (!res_) {
    if (auto st = run(); !st.ok()) return st;
  }
  if (++row_ < PQntuples(res_.get())) return true;
  res_.reset();
  return false;
}

core::Status Stmt::Exec() {
  auto st = run();
  res_.reset();
  return st;
}

const char* Stmt::value(int col) const {
  if (!res_ || row_ < 0 || row_ >= PQntuples(res_.get()) || col < 0 ||
      col >= PQnfields(res_.get()) || PQgetisnull(res_.get(), row_, col)) {
    return nullptr;
  }
  return PQgetvalue(res_.get(), row_, col);
}

int64_t Stmt::Int(int col) const {
  const char* p = value(col);
  int64_t v = 0;
  if (p) std::from_chars(p, p + std::strlen(p), v);
  return v;
}

bool Stmt::Bool(int col) const {
  const char* p = value(col);
  if (!p) return false;
  if (*p == 't') return true;  // a boolean column reads "t" or "f"
  if (*p == 'f') return false;
  return Int(col) != 0;
}

bool Stmt::IsNull(int col) const { return value(col) == nullptr; }

std::string Stmt::Text(int col) const {
  const char* p = value(col);
  return p ? std::string(p, static_cast<size_t>(PQgetlength(res_.get(), row_, col)))
           : std::string();
}

std::optional<std::string> Stmt::NullableText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

// ---- Conn

core::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& uri) {
  // Stored texts are UTF-8 whatever the server's or the environment's
  // default client encoding.
  const char* keys[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {uri.c_str(), "UTF8", nullptr};
  PGconn* pg = PQconnectdbParams(keys, values, 1);
  if (!pg) return core::Errorf("sql: out of memory for a connection");
  if (PQstatus(pg) != CONNECTION_OK) {
    std::string msg = oneLine(PQerrorMessage(pg));
    PQfinish(pg);
    return core::Errorf(msg);
  }
  PQsetNoticeProcessor(pg, dropNotice, nullptr);
  return std::unique_ptr<Conn>(new Conn(pg));
}

Conn::~Conn() { PQfinish(pg_); }

core::Result<Stmt> Conn::Prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = prepared_.find(key); it != prepared_.end()) return Stmt(this, it->second);
  std::string name = "s" + std::to_string(prepared_.size() + 1);
  std::unique_ptr<PGresult, Stmt::Clear> res(
      PQprepare(pg_, name.c_str(), NumberPlaceholders(sql).c_str(), 0, nullptr));
  if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) return error(res.get());
  prepared_.emplace(std::move(key), name);
  return Stmt(this, std::move(name));
}

core::Result<std::string> Conn::command(const char* sql) {
  std::unique_ptr<PGresult, Stmt::Clear> res(PQexec(pg_, sql));
  ExecStatusType rc = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (rc != PGRES_COMMAND_OK && rc != PGRES_TUPLES_OK && rc != PGRES_EMPTY_QUERY) {
    return error(res.get());
  }
  return std::string(PQcmdStatus(res.get()));
}

core::Status Conn::Exec(const char* sql) { return command(sql).status(); }

core::Status Conn::error(const PGresult* res) const {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string msg = primary ? primary : oneLine(res ? PQresultErrorMessage(res) : "");
  if (msg.empty()) msg = oneLine(PQerrorMessage(pg_));
  if (msg.empty()) msg = "sql: statement failed";
  return core::Status::Error(std::move(msg), CodeForSQLState(state ? state : ""));
}

bool Conn::reusable() const {
  return PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

bool Conn::alive() {
  if (PQstatus(pg_) != CONNECTION_OK) return false;
  // An idle connection is seldom sent anything but the server's last words
  // before it closes the stream; libpq notices the end only when it reads
  // it, after those words, so read while there is something to read.
  pollfd p{PQsocket(pg_), POLLIN, 0};
  for (int i = 0; i < 4 && ::poll(&p, 1, 0) > 0; i++) {
    if (!PQconsumeInput(pg_)) break;
  }
  return PQstatus(pg_) == CONNECTION_OK;
}

// ---- Lease and Pool

Lease::~Lease() {
  if (pool_) pool_->give(conn_, writer_);
}

Pool::Pool(std::string uri, int max) : uri_(std::move(uri)), max_(max) {}

Pool::~Pool() { (void)Close(); }

core::Result<Lease> Pool::Read() { return take(false); }

core::Result<Lease> Pool::Write() { return take(true); }

core::Result<Lease> Pool::take(bool writer) {
  if (writer) writer_.lock();
  // At most one writer is out at a time; keeping one connection out of the
  // readers' reach means it never waits behind them.
  const int readerMax = max_ > 1 ? max_ - 1 : max_;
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
        if (!c->alive()) {
          // Closed by the server while idle: its place opens a fresh one.
          drop(c);
          continue;
        }
        out_++;
        if (!writer) readers_++;
        return Lease(this, c, writer);
      }
      if (static_cast<int>(all_.size()) + opening_ < max_) {
        // Connecting is a round trip or more; do it outside mu_ with the
        // place reserved.
        opening_++;
        out_++;
        if (!writer) readers_++;
        lk.unlock();
        auto c = Conn::Open(uri_);
        lk.lock();
        opening_--;
        if (!c.ok()) {
          out_--;
          if (!writer) readers_--;
          lk.unlock();
          cv_.notify_all();
          if (writer) writer_.unlock();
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
  std::unique_ptr<Conn> lost;
  {
    std::lock_guard lk(mu_);
    if (c->reusable()) {
      idle_.push_back(c);
    } else {
      lost = drop(c);
    }
    out_--;
    if (!writer) readers_--;
  }
  cv_.notify_all();
  if (writer) writer_.unlock();
  // lost closes here, outside both locks: closing may talk to the server.
}

std::unique_ptr<Conn> Pool::drop(Conn* c) {
  std::unique_ptr<Conn> out;
  for (auto it = all_.begin(); it != all_.end(); ++it) {
    if (it->get() == c) {
      out = std::move(*it);
      all_.erase(it);
      break;
    }
  }
  return out;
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
  if (auto st = lease->Exec("BEGIN"); !st.ok()) return st;
  return Tx(&lease);
}

Tx::~Tx() {
  if (lease_) (void)lease_->conn().Exec("ROLLBACK");
}

core::Status Tx::Commit() {
  Lease* l = std::exchange(lease_, nullptr);
  auto tag = l->conn().command("COMMIT");
  if (!tag.ok()) {
    (void)l->conn().Exec("ROLLBACK");
    return tag.status();
  }
  // COMMIT of a transaction that an error aborted succeeds as a ROLLBACK.
  if (*tag != "COMMIT") {
    return core::Errorf("sql: transaction rolled back after an earlier error");
  }
  return core::OkStatus();
}

}  // namespace store::pg
