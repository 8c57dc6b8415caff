#include "store/db.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace store::sql {
namespace {

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The words of sql outside quotes, with where each begins.
struct Word {
  std::string_view text;
  size_t at;
};
std::vector<Word> wordsOf(std::string_view sql) {
  std::vector<Word> out;
  for (size_t i = 0; i < sql.size();) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      size_t e = sql.find(c, i + 1);
      i = e == std::string_view::npos ? sql.size() : e + 1;
    } else if (isWordChar(c)) {
      size_t b = i;
      while (i < sql.size() && isWordChar(sql[i])) i++;
      out.push_back({sql.substr(b, i - b), b});
    } else {
      i++;
    }
  }
  return out;
}

// Whether the words from i on are seq, with nothing but blanks between them.
bool wordsAt(std::string_view sql, const std::vector<Word>& w, size_t i,
             std::initializer_list<std::string_view> seq) {
  size_t first = i;
  for (std::string_view s : seq) {
    if (i >= w.size() || !sameWord(w[i].text, s)) return false;
    if (i > first) {
      size_t gap = w[i - 1].at + w[i - 1].text.size();
      for (; gap < w[i].at; gap++) {
        if (!std::isspace(static_cast<unsigned char>(sql[gap]))) return false;
      }
    }
    i++;
  }
  return true;
}

constexpr std::string_view kRowID = "rowid BIGINT GENERATED ALWAYS AS IDENTITY";

// Gives a table without an integer key the rowid column, after its last
// column definition (before the table constraints).
std::string withRowID(std::string ddl) {
  size_t open = ddl.find('(');
  if (open == std::string::npos) return ddl;
  // The starts of the definitions and the closing parenthesis, at depth 1.
  std::vector<size_t> starts{open + 1};
  size_t close = std::string::npos;
  int depth = 0;
  for (size_t i = open; i < ddl.size() && close == std::string::npos; i++) {
    char c = ddl[i];
    if (c == '\'' || c == '"') {
      size_t e = ddl.find(c, i + 1);
      i = e == std::string::npos ? ddl.size() : e;
    } else if (c == '(') {
      depth++;
    } else if (c == ')') {
      if (--depth == 0) close = i;
    } else if (c == ',' && depth == 1) {
      starts.push_back(i + 1);
    }
  }
  if (close == std::string::npos) return ddl;
  auto leading = [&](size_t s) {
    size_t e = s;
    while (e < ddl.size() && std::isspace(static_cast<unsigned char>(ddl[e]))) e++;
    return e;
  };
  for (size_t s : starts) {
    size_t def = leading(s);
    std::string_view rest = std::string_view(ddl).substr(def, close - def);
    auto w = wordsOf(rest);
    if (!w.empty() && w[0].at == 0 &&
        (wordsAt(rest, w, 0, {"PRIMARY"}) || wordsAt(rest, w, 0, {"UNIQUE"}) ||
         wordsAt(rest, w, 0, {"CHECK"}) || wordsAt(rest, w, 0, {"FOREIGN"}) ||
         wordsAt(rest, w, 0, {"CONSTRAINT"}))) {
      ddl.insert(def, std::string(kRowID) + "," + ddl.substr(s, def - s));
      return ddl;
    }
  }
  size_t last = starts.back();
  size_t end = close;
  while (end > last && std::isspace(static_cast<unsigned char>(ddl[end - 1]))) end--;
  // Built by appends: g++ 12 warns falsely (-Wrestrict) on a literal plus
  // a temporary string when optimising.
  std::string column(",");
  column.append(ddl, last, leading(last) - last).append(kRowID);
  ddl.insert(end, column);
  return ddl;
}

std::string postgresSchema(std::string_view ddl) {
  const auto w = wordsOf(ddl);
  const bool table = wordsAt(ddl, w, 0, {"CREATE", "TABLE"});
  const bool addColumn =
      wordsAt(ddl, w, 0, {"ALTER", "TABLE"}) && wordsAt(ddl, w, 3, {"ADD", "COLUMN"});
  if (!table && !addColumn) return std::string(ddl);
  std::string out;
  size_t copied = 0;
  bool intKey = false;
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    out.append(ddl.substr(copied, from - copied));
    out.append(with);
    copied = to;
  };
  for (size_t i = 0; i < w.size(); i++) {
    if (addColumn && i == 4 && !wordsAt(ddl, w, 5, {"IF", "NOT", "EXISTS"})) {
      replace(w[i].at + w[i].text.size(), w[i].at + w[i].text.size(), " IF NOT EXISTS");
    }
    if (wordsAt(ddl, w, i, {"INTEGER", "PRIMARY", "KEY"})) {
      size_t n = wordsAt(ddl, w, i, {"INTEGER", "PRIMARY", "KEY", "AUTOINCREMENT"}) ? 4 : 3;
      replace(w[i].at, w[i + n - 1].at + w[i + n - 1].text.size(),
              "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY");
      intKey = true;
      i += n - 1;
    } else if (sameWord(w[i].text, "INTEGER")) {
      replace(w[i].at, w[i].at + w[i].text.size(), "BIGINT");
    } else if (sameWord(w[i].text, "TEXT")) {
      replace(w[i].at, w[i].at + w[i].text.size(), "TEXT COLLATE \"C\"");
    }
  }
  out.append(ddl.substr(copied));
  return table && !intKey ? withRowID(std::move(out)) : out;
}

}  // namespace

core::Status NoRows() {
  return core::Status::Error("sql: no rows in result set", core::Code::kNotFound);
}

// ---- Dialect

const Dialect& Dialect::Of(Backend b) {
  static const Dialect sqlite(Backend::kSQLite);
  static const Dialect postgres(Backend::kPostgres);
  return b == Backend::kSQLite ? sqlite : postgres;
}

std::string Dialect::InsertOrIgnore(std::string_view into) const {
  if (backend_ == Backend::kSQLite) return "INSERT OR IGNORE INTO " + std::string(into);
  return "INSERT INTO " + std::string(into) + "\nON CONFLICT DO NOTHING";
}

std::string Dialect::Schema(std::string_view ddl) const {
  if (backend_ == Backend::kSQLite) return std::string(ddl);
  return postgresSchema(ddl);
}

const char* Dialect::ObjectExists() const {
  if (backend_ == Backend::kSQLite) return "SELECT 1 FROM sqlite_master WHERE name=?";
  return "SELECT 1 FROM pg_catalog.pg_class c\n"
         "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
         "WHERE n.nspname = current_schema() AND c.relname = ?";
}

const char* Dialect::ColumnExists() const {
  if (backend_ == Backend::kSQLite) return "SELECT 1 FROM pragma_table_info(?) WHERE name=?";
  return "SELECT 1 FROM pg_catalog.pg_attribute a\n"
         "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid\n"
         "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
         "WHERE n.nspname = current_schema() AND c.relname = ? AND a.attname = ?\n"
         "AND a.attnum > 0 AND NOT a.attisdropped";
}

// ---- Lease and Pool

Lease::~Lease() {
  if (pool_) pool_->give(conn_, writer_);
}

Pool::Pool(Opener open, int max, bool writerLock)
    : open_(std::move(open)), max_(max), writerLock_(writerLock) {}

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
        // The connection the last write went through is kept for the next
        // one: its page cache is still valid, where another connection's
        // is dropped, and read again, once the database has changed under
        // it. So a writer takes it when it is idle, and a reader only when
        // no other is; otherwise the most recently given back goes first.
        auto pick = std::find(idle_.begin(), idle_.end(), lastWriter_);
        if (!writer || pick == idle_.end()) {
          auto other = std::find_if(idle_.rbegin(), idle_.rend(),
                                    [&](const Conn* c) { return c != lastWriter_; });
          if (other != idle_.rend()) pick = std::prev(other.base());
        }
        Conn* c = *pick;
        idle_.erase(pick);
        if (!c->alive()) {
          // Closed by the server while idle: its place opens a fresh one.
          // (Closing a dead connection sends nothing that could wait.)
          drop(c);
          continue;
        }
        out_++;
        if (writer) {
          lastWriter_ = c;
        } else {
          readers_++;
        }
        return Lease(this, c, writer);
      }
      if (static_cast<int>(all_.size()) + opening_ < max_) {
        // Opening may touch the file (and wait on its lock) or the network;
        // do it outside mu_ with the place reserved.
        opening_++;
        out_++;
        if (!writer) readers_++;
        lk.unlock();
        auto c = open_();
        lk.lock();
        opening_--;
        if (!c.ok()) {
          // As in give: nothing of the pool is touched once mu_ is let go.
          if (writer) writer_.unlock();
          out_--;
          if (!writer) readers_--;
          cv_.notify_all();
          return c.status();
        }
        all_.push_back(std::move(*c));
        if (writer) lastWriter_ = all_.back().get();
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
  // under mu_. A connection that cannot be used again is closed after that,
  // outside the locks: closing may talk to the server.
  if (writer) writer_.unlock();
  std::unique_ptr<Conn> lost;
  std::unique_lock lk(mu_);
  if (c->reusable()) {
    idle_.push_back(c);
  } else {
    lost = drop(c);
  }
  out_--;
  if (!writer) readers_--;
  cv_.notify_all();
  lk.unlock();
}

std::unique_ptr<Conn> Pool::drop(Conn* c) {
  if (c == lastWriter_) lastWriter_ = nullptr;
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
  lastWriter_ = nullptr;
  auto all = std::move(all_);
  all_.clear();
  lk.unlock();
  return core::OkStatus();
}

// ---- Tx and Savepoint

core::Result<Tx> Tx::Begin(Lease& lease) {
  if (auto st = lease->begin(); !st.ok()) return st;
  return Tx(&lease);
}

Tx::~Tx() {
  if (lease_) lease_->conn().rollback();
}

core::Status Tx::Commit() {
  Lease* l = std::exchange(lease_, nullptr);
  return l->conn().commit();
}

namespace {

// A savepoint statement: on SQLite prepared once per connection (parsing
// one for every heartbeat of a group commit was a noticeable part of its
// cost), as a plain statement elsewhere.
core::Status savepointStmt(Conn& c, const char* sql) {
  return c.dialect().backend() == Backend::kSQLite ? c.Run(sql) : c.Exec(sql);
}

}  // namespace

core::Result<Savepoint> Savepoint::Begin(Tx& tx) {
  if (auto st = savepointStmt(tx.conn(), "SAVEPOINT ferncot"); !st.ok()) return st;
  return Savepoint(&tx.conn());
}

Savepoint::~Savepoint() { (void)Rollback(); }

core::Status Savepoint::Release() {
  if (!conn_) return core::OkStatus();
  core::Status st = savepointStmt(*conn_, "RELEASE SAVEPOINT ferncot");
  if (st.ok()) conn_ = nullptr;
  return st;
}

core::Status Savepoint::Rollback() {
  Conn* c = std::exchange(conn_, nullptr);
  if (!c) return core::OkStatus();
  core::Status st = savepointStmt(*c, "ROLLBACK TO SAVEPOINT ferncot");
  if (st.ok()) st = savepointStmt(*c, "RELEASE SAVEPOINT ferncot");
  return st;
}

}  // namespace store::sql
