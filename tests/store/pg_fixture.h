// Shared by the tests of the PostgreSQL layer: a fresh database on the test
// server (support/pg_server.h) for each test, dropped afterwards, and a side
// door of plain SQL on connections of its own.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/pg_server.h"

namespace store::testing {

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = fake::PgServer::Shared(&why);
    ASSERT_NE(server_, nullptr) << why;
    auto db = server_->CreateDatabase();
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    uri_ = server_->URI(db_);
  }
  void TearDown() override {
    if (server_ && !db_.empty()) {
      auto st = server_->DropDatabase(db_);
      EXPECT_TRUE(st.ok()) << st.message();
    }
  }

  void RawExec(const std::string& sql) {
    auto st = server_->Exec(db_, sql);
    ASSERT_TRUE(st.ok()) << st.message() << "\n" << sql;
  }
  // The first column of the first row, "<null>" for NULL or no row.
  std::string Raw(const std::string& sql) {
    auto r = server_->Query(db_, sql);
    EXPECT_TRUE(r.ok()) << r.status().message() << "\n" << sql;
    return r.ok() ? r->value_or("<null>") : "<error>";
  }

  fake::PgServer* server_ = nullptr;
  std::string db_;
  std::string uri_;
};

}  // namespace store::testing
