// Shared by the store tests: a store on a fresh database of either backend
// (the test's parameter), with a side door of plain SQL to plant or inspect
// rows the store's own operations cannot (unparseable times, failing
// triggers); and, for the tests of SQLite alone, temporary directories and
// plain SQLite on a file (old schemas).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "store/store.h"
#include "support/test_database.h"

namespace store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferncot-store-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs SQL on its own connection to the file, outside the store.
inline void rawExec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << sql;
  sqlite3_free(err);
  sqlite3_close(db);
}

// The first column of the first row as text; nullopt for NULL or no row.
inline std::optional<std::string> rawQuery(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "open " << file;
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << "\n" << sql;
  } else if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// A fresh, empty database. Every test of a suite derived from this one runs
// once on each backend (INSTANTIATE_TEST_SUITE_P with fake::Backends()).
class DatabaseTest : public ::testing::TestWithParam<sql::Backend> {
 protected:
  void SetUp() override {
    std::string why;
    db_ = fake::TestDatabase::Create(GetParam(), &why);
    ASSERT_NE(db_, nullptr) << why;
  }

  bool sqlite() const { return GetParam() == sql::Backend::kSQLite; }
  const sql::Dialect& dialect() const { return sql::Dialect::Of(GetParam()); }

  // Plain SQL beside the store.
  void exec(const std::string& sql) {
    auto st = db_->Exec(sql);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // The first column of the first row; "<null>" for NULL or no row.
  std::string raw(const std::string& sql) {
    auto r = db_->Query(sql);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->value_or("<null>") : "<error>";
  }
  void refuse(const std::string& name, const std::string& event, const std::string& table,
              const std::string& when, const std::string& message) {
    auto st = db_->Refuse(name, event, table, when, message);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  std::unique_ptr<fake::TestDatabase> db_;
};

// A store opened on the fresh database.
class StoreTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    auto s = Store::Open(db_->setting());
    ASSERT_TRUE(s.ok()) << s.status().message();
    store_ = std::move(*s);
  }

  // A mirror ready for CreateMirror; the URL tells mirrors apart.
  static Mirror newMirror(const std::string& name) {
    Mirror m;
    m.SourceURL = "https://github.com/octo/" + name + ".git";
    m.Host = "github.com";
    m.Owner = "octo";
    m.Repo = name;
    m.Name = name;
    m.IntervalSeconds = 1800;
    m.Enabled = true;
    m.LocalPath = "data/mirrors/" + name + ".git";
    return m;
  }

  Mirror create(const std::string& name) {
    Mirror m = newMirror(name);
    auto st = store_->CreateMirror(m);
    EXPECT_TRUE(st.ok()) << st.message();
    return m;
  }

  std::unique_ptr<Store> store_;  // declared after db_, so it goes first
};

}  // namespace store::testing
