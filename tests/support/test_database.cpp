#include "support/test_database.h"

#include <sqlite3.h>

namespace fake {
namespace {

struct SQLiteConn {
  explicit SQLiteConn(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) ok = false;
    sqlite3_busy_timeout(db, 5000);
  }
  ~SQLiteConn() { sqlite3_close(db); }
  core::Status error(const std::string& sql) const {
    return core::Errorf(std::string(sqlite3_errmsg(db)) + "\n" + sql);
  }
  sqlite3* db = nullptr;
  bool ok = true;
};

}  // namespace

std::unique_ptr<TestDatabase> TestDatabase::Create(Backend backend, std::string* why) {
  std::unique_ptr<TestDatabase> t(new TestDatabase());
  t->backend_ = backend;
  if (backend == Backend::kSQLite) {
    t->dir_ = std::make_unique<TempDir>();
    t->setting_ = t->dir_->Sub("ferncot.db");
    return t;
  }
  t->server_ = PgServer::Shared(why);
  if (!t->server_) return nullptr;
  auto db = t->server_->CreateDatabase();
  if (!db.ok()) {
    if (why) *why = db.status().message();
    return nullptr;
  }
  t->db_ = *db;
  t->setting_ = t->server_->URI(t->db_);
  return t;
}

TestDatabase::~TestDatabase() {
  if (server_ && !db_.empty()) {
    auto st = server_->DropDatabase(db_);
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

core::Status TestDatabase::Exec(const std::string& sql) {
  if (server_) return server_->Exec(db_, sql);
  SQLiteConn c(setting_);
  if (!c.ok) return c.error("open");
  char* err = nullptr;
  int rc = sqlite3_exec(c.db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  if (rc != SQLITE_OK) return core::Errorf(msg + "\n" + sql);
  return core::OkStatus();
}

core::Result<std::optional<std::string>> TestDatabase::Query(const std::string& sql) {
  if (server_) return server_->Query(db_, sql);
  SQLiteConn c(setting_);
  if (!c.ok) return c.error("open");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return c.error(sql);
  std::optional<std::string> out;
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return c.error(sql);
  return out;
}

core::Status TestDatabase::Refuse(const std::string& name, const std::string& event,
                                  const std::string& table, const std::string& when,
                                  const std::string& message) {
  auto quoted = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  };
  if (sqlite()) {
    return Exec("CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table +
                (when.empty() ? "" : " WHEN " + when) + " BEGIN SELECT RAISE(ABORT, " +
                quoted(message) + "); END");
  }
  return Exec("CREATE FUNCTION " + name + "_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ " +
              "BEGIN RAISE EXCEPTION USING MESSAGE = " + quoted(message) + "; END $$;" +
              "CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " FOR EACH ROW " +
              (when.empty() ? "" : "WHEN (" + when + ") ") + "EXECUTE FUNCTION " + name +
              "_refuse()");
}

std::string TestDatabase::Joined(const std::string& expr, const std::string& sep) const {
  if (sqlite()) return "group_concat(" + expr + ", '" + sep + "')";
  return "string_agg(CAST(" + expr + " AS TEXT), '" + sep + "')";
}

std::string TestDatabase::NoSuchTable(const std::string& table) const {
  return sqlite() ? "no such table: " + table : "relation \"" + table + "\" does not exist";
}

}  // namespace fake
