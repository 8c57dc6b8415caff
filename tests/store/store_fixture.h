// Shared by the store tests: a fresh database file in a temporary directory,
// and a side door of plain SQLite to plant or inspect rows the store's own
// operations cannot (old schemas, unparseable times, failing triggers).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "store/store.h"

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

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.file("ferncot.db");
    auto s = Store::Open(file_);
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

  std::string raw(const std::string& sql) { return rawQuery(file_, sql).value_or("<null>"); }

  TempDir dir_;
  std::string file_;
  std::unique_ptr<Store> store_;
};

}  // namespace store::testing
