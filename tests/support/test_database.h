// A database for one test on either of the store's backends: an SQLite file
// in a temporary directory, or a fresh database on the test PostgreSQL
// server (pg_server.h), dropped afterwards. It gives the
// FERNCOT_DB setting that names it and a side door of plain SQL on
// connections of its own, to plant or inspect what the store's operations
// cannot, with the few pieces of SQL the two backends spell differently.
//
// Test parameters: Backends() gives both backends; BackendName names the
// tests after them ("SQLite", "PostgreSQL").
//
// Not for concurrent use, except Exec and Query, which open a connection
// each.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "core/status.h"
#include "store/db.h"
#include "support/git_fixtures.h"
#include "support/pg_server.h"

namespace store::sql {
// For gtest's messages.
inline void PrintTo(Backend b, std::ostream* os) {
  *os << (b == Backend::kSQLite ? "SQLite" : "PostgreSQL");
}
}  // namespace store::sql

namespace fake {

using store::sql::Backend;

inline auto Backends() { return ::testing::Values(Backend::kSQLite, Backend::kPostgres); }

struct BackendName {
  std::string operator()(const ::testing::TestParamInfo<Backend>& info) const {
    return info.param == Backend::kSQLite ? "SQLite" : "PostgreSQL";
  }
};

class TestDatabase {
 public:
  // A fresh, empty database; null with the reason in *why when there is
  // none (no PostgreSQL server could be started).
  static std::unique_ptr<TestDatabase> Create(Backend backend, std::string* why);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  Backend backend() const { return backend_; }
  bool sqlite() const { return backend_ == Backend::kSQLite; }
  // What Store::Open takes: the file's path or the database's URI.
  const std::string& setting() const { return setting_; }

  // Runs SQL, which may hold several statements.
  core::Status Exec(const std::string& sql);
  // The first column of the first row as text; nullopt for NULL or no row.
  core::Result<std::optional<std::string>> Query(const std::string& sql);

  // Makes every `event` ("INSERT", "UPDATE", "UPDATE OF col, ...", "DELETE")
  // on table fail with message when `when` (SQL over NEW and OLD; empty for
  // always) holds: a BEFORE trigger named name.
  core::Status Refuse(const std::string& name, const std::string& event, const std::string& table,
                      const std::string& when, const std::string& message);

  // The aggregate that joins the texts of expr with sep, in the order of the
  // rows it is given.
  std::string Joined(const std::string& expr, const std::string& sep) const;
  // The part of the error text that says table does not exist.
  std::string NoSuchTable(const std::string& table) const;

 private:
  TestDatabase() = default;

  Backend backend_ = Backend::kSQLite;
  std::string setting_;
  std::unique_ptr<TempDir> dir_;  // the SQLite file's directory
  PgServer* server_ = nullptr;    // the PostgreSQL database's server
  std::string db_;                // and its name
};

}  // namespace fake
