// SQLite behind the store's connection layer (store/db.h): connections on a
// database file opened as a URI file name, each set up by its pragmas, with
// prepared statements cached per connection.
//
// Errors carry SQLite's text; a unique or primary-key violation (from the
// extended result code) is kAlreadyExists.
//
// A connection and its statements belong to the thread of the lease that
// holds it.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/db.h"

namespace store::sqlite {

class Conn;

class Stmt final : public sql::StmtBackend {
 public:
  ~Stmt() override;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void reset() override;
  core::Status bindInt(int i, int64_t v) override;
  core::Status bindText(int i, std::string_view v) override;
  core::Status bindTextBorrowed(int i, std::string_view v) override;
  core::Status bindNull(int i) override;
  core::Result<bool> step() override;
  core::Status exec() override;
  int64_t columnInt(int col) const override { return sqlite3_column_int64(st_, col); }
  bool columnBool(int col) const override { return sqlite3_column_int64(st_, col) != 0; }
  bool columnIsNull(int col) const override { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string columnText(int col) const override;
  void release() override;

 private:
  friend class Conn;
  // inUse: the cache's flag for a cached statement; null for a statement of
  // its own, which goes when released.
  Stmt(Conn* conn, sqlite3_stmt* st, bool* inUse) : conn_(conn), st_(st), inUse_(inUse) {}

  Conn* conn_;
  sqlite3_stmt* st_;
  bool* inUse_;
};

class Conn final : public sql::Conn {
 public:
  static core::Result<std::unique_ptr<Conn>> Open(const std::string& uri,
                                                  const std::vector<std::string>& pragmas);
  ~Conn() override;

  core::Status Exec(const char* sql) override;

  core::Status error() const;  // the connection's current error, text and code
  sqlite3* raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : sql::Conn(sql::Backend::kSQLite), db_(db) {}

  core::Result<sql::StmtBackend*> prepare(std::string_view sql) override;
  core::Status begin() override;
  core::Status commit() override;
  void rollback() override;

  struct Cached {
    std::unique_ptr<Stmt> st;
    bool inUse = false;
  };
  sqlite3* db_;
  // Node-based, so the address of an entry's inUse flag stays valid.
  std::unordered_map<std::string, Cached> cache_;
};

// A pool of at most max connections on the database at uri (an SQLite URI
// file name), each set up by the pragmas.
std::unique_ptr<sql::Pool> NewPool(std::string uri, std::vector<std::string> pragmas, int max,
                                   bool writerLock = true);

}  // namespace store::sqlite
