// PostgreSQL behind the store's connection layer (store/db.h), on libpq,
// PostgreSQL's C client library, rather than libpqxx, whose errors are
// exceptions: here, as everywhere in the store, errors are values.
//
// Statements use SQLite's "?" placeholders; prepare numbers them $1..$n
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
// primary key taken) becomes kAlreadyExists; CodeForSQLState holds the whole
// mapping.
//
// Connections. The setting is a connection URI (postgres://... or
// postgresql://...); libpq also reads the PG* environment variables and a
// password file (PGPASSFILE, ~/.pgpass or passfile= in the URI). Each
// connection gets defaults that the URI may override: a connect timeout, TCP
// keepalives (a server that vanished without closing is noticed within a
// minute or two) and a statement timeout, since libpq calls block and do not
// follow our Context. Texts travel as UTF-8 whatever the environment says.
// The URI may hold a password: it is never logged, and every error text that
// could echo it has it replaced by "xxxxx".
//
// A connection the server has closed fails the call that finds out; the
// pool then drops it when it is given back, so the next call opens a fresh
// one. An idle connection that the server closed is noticed before it is
// handed out, and replaced. Nothing is retried.
//
// Transactions that write begin with an advisory lock that every write
// transaction on the database takes, whichever node runs it: they run one
// at a time, as SQLite's do, so their row locks never meet in a deadlock and
// their reads see the state their writes start from. Single statements take
// no such lock; each is atomic by itself.
//
// A connection and its statements belong to the thread of the lease that
// holds it.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/db.h"

namespace store::pg {

// True when the setting names a PostgreSQL database rather than a file.
bool IsURI(std::string_view setting);

// Our code for a server's SQLSTATE: the one place errors are told apart.
core::Code CodeForSQLState(std::string_view sqlstate);

// Numbers the "?" placeholders of sql as $1..$n. A "?" inside a quoted
// literal ('...'), a quoted name ("...") or a comment stays as it is;
// E'...' strings and dollar quoting are not understood, so keep "?" out of
// them.
std::string NumberPlaceholders(std::string_view sql);

// text with every password that uri carries replaced by "xxxxx".
std::string RedactPassword(std::string text, std::string_view uri);

class Conn;

class Stmt final : public sql::StmtBackend {
 public:
  ~Stmt() override = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void reset() override;
  core::Status bindInt(int i, int64_t v) override { return bindText(i, std::to_string(v)); }
  core::Status bindText(int i, std::string_view v) override;
  core::Status bindNull(int i) override;
  // The first step runs the statement; the one after the last row lets it
  // run again.
  core::Result<bool> step() override;
  core::Status exec() override;
  int64_t columnInt(int col) const override;
  bool columnBool(int col) const override;  // a boolean column reads "t" or "f"
  bool columnIsNull(int col) const override { return value(col) == nullptr; }
  std::string columnText(int col) const override;
  void release() override;

 private:
  friend class Conn;
  struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
  };

  // inUse: the cache's flag for a cached statement; null for a statement of
  // its own (sharing the prepared name), which goes when released.
  Stmt(Conn* conn, const std::string* name, bool* inUse)
      : conn_(conn), name_(name), inUse_(inUse) {}

  core::Status run();
  core::Status bind(int i, std::optional<std::string> v);
  // The value at col of the current row; null when NULL or out of range.
  const char* value(int col) const;

  Conn* conn_;
  const std::string* name_;  // the prepared statement's name on the connection
  bool* inUse_;
  std::vector<std::optional<std::string>> params_;
  std::unique_ptr<PGresult, Clear> res_;  // set while a run's rows are read
  int row_ = -1;
};

class Conn final : public sql::Conn {
 public:
  // uri: a PostgreSQL connection URI.
  static core::Result<std::unique_ptr<Conn>> Open(const std::string& uri);
  ~Conn() override;

  // May hold several statements.
  core::Status Exec(const char* sql) override;

  PGconn* raw() const { return pg_; }

 private:
  friend class Stmt;
  explicit Conn(PGconn* pg) : sql::Conn(sql::Backend::kPostgres), pg_(pg) {}

  core::Result<sql::StmtBackend*> prepare(std::string_view sql) override;
  core::Status begin() override;
  core::Status commit() override;
  void rollback() override;
  // False once the connection is lost or left inside a transaction.
  bool reusable() const override;
  // False when the server has closed the connection since it was last used.
  bool alive() override;

  // Exec's work; gives the command tag ("COMMIT", "ROLLBACK", ...).
  core::Result<std::string> command(const char* sql);
  // The error of a failed result (or of the connection, when res is null).
  core::Status error(const PGresult* res) const;

  struct Prepared {
    std::string name;
    std::unique_ptr<Stmt> st;
    bool inUse = false;
  };
  PGconn* pg_;
  // SQL text -> its prepared statement; node-based, so the addresses of an
  // entry's name and inUse flag stay valid.
  std::unordered_map<std::string, Prepared> prepared_;
};

// A pool of at most max connections to the database at uri.
std::unique_ptr<sql::Pool> NewPool(std::string uri, int max);

}  // namespace store::pg
