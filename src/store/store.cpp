// Opening the database: its directory (for a file), the connection pool and
// the schema migration that runs at every start.
#include "store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/files.h"
#include "store/pg_db.h"
#include "store/sqlite_db.h"

namespace store {
namespace {

constexpr int kMaxConns = 4;

// SQLite reads "?" and "#" in a URI file name as the start of its query or
// fragment and "%" as an escape; escape them so every path names its file.
// A path that begins with "//" would read as an authority, so it gets an
// empty one in front.
std::string fileURI(const std::string& path) {
  std::string uri = "file:";
  if (path.rfind("//", 0) == 0) uri += "//";
  for (char c : path) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3F";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  return uri;
}

// The tables (and any index), in SQLite's words (Dialect::Schema gives
// PostgreSQL's); each creates the object it names when that is missing.
const char* const kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS mirrors (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	source_url TEXT NOT NULL UNIQUE,
	host TEXT NOT NULL DEFAULT '',
	owner TEXT NOT NULL,
	repo TEXT NOT NULL,
	name TEXT NOT NULL,
	interval_seconds INTEGER NOT NULL DEFAULT 1800,
	releases_backup INTEGER NOT NULL DEFAULT 0,
	enabled INTEGER NOT NULL DEFAULT 1,
	local_path TEXT NOT NULL,
	last_fetch_at TEXT,
	last_push_at TEXT,
	last_ok_at TEXT,
	last_error TEXT NOT NULL DEFAULT '',
	last_ref_count INTEGER NOT NULL DEFAULT 0,
	next_run_at TEXT NOT NULL,
	created_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS events (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	ts TEXT NOT NULL,
	level TEXT NOT NULL,
	kind TEXT NOT NULL,
	mirror_id INTEGER,
	message TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS release_assets (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	mirror_id INTEGER NOT NULL,
	asset_id INTEGER NOT NULL,
	tag TEXT NOT NULL,
	name TEXT NOT NULL,
	path TEXT NOT NULL,
	size INTEGER NOT NULL,
	downloaded_at TEXT NOT NULL,
	UNIQUE(mirror_id, asset_id)
))",
    R"(CREATE TABLE IF NOT EXISTS devices (
	id TEXT PRIMARY KEY,
	name TEXT NOT NULL,
	os TEXT NOT NULL DEFAULT '',
	last_seen_at TEXT NOT NULL,
	created_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS device_projects (
	device_id TEXT NOT NULL,
	project_key TEXT NOT NULL,
	name TEXT NOT NULL DEFAULT '',
	branch TEXT NOT NULL DEFAULT '',
	ahead INTEGER NOT NULL DEFAULT 0,
	behind INTEGER NOT NULL DEFAULT 0,
	dirty INTEGER NOT NULL DEFAULT 0,
	last_fetch_at TEXT,
	updated_at TEXT NOT NULL,
	PRIMARY KEY(device_id, project_key)
))",
    R"(CREATE TABLE IF NOT EXISTS projects (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	project_key TEXT NOT NULL UNIQUE,
	name TEXT NOT NULL DEFAULT '',
	created_by TEXT NOT NULL DEFAULT '',
	created_at TEXT NOT NULL,
	archived_at TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS project_bindings (
	project_id INTEGER NOT NULL,
	device_id TEXT NOT NULL,
	local_path TEXT NOT NULL DEFAULT '',
	created_at TEXT NOT NULL,
	PRIMARY KEY(project_id, device_id)
))",
    // The kept history (history.cpp).
    R"(CREATE TABLE IF NOT EXISTS kept_refs (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	mirror_id INTEGER NOT NULL,
	ref TEXT NOT NULL,
	kept_ref TEXT NOT NULL,
	old TEXT NOT NULL,
	new TEXT NOT NULL DEFAULT '',
	at TEXT NOT NULL,
	UNIQUE(mirror_id, kept_ref)
))",
    // For the lookups that choose a new mirror's name and local path
    // (Store::TakenMirrorNames, TakenLocalPaths) without reading every
    // mirror; databases made before them gain them at their next start.
    "CREATE INDEX IF NOT EXISTS mirrors_name ON mirrors(name)",
    "CREATE INDEX IF NOT EXISTS mirrors_local_path ON mirrors(local_path)",
    // The nodes that share the database, the leases that keep a mirror's
    // runs on one node at a time, and the API's requested runs waiting for a
    // lease (mirror/leases.h). Their times are the database's own clock.
    R"(CREATE TABLE IF NOT EXISTS nodes (
	name TEXT PRIMARY KEY,
	instance TEXT NOT NULL,
	started_at TEXT NOT NULL,
	heartbeat_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS mirror_leases (
	mirror_id INTEGER NOT NULL PRIMARY KEY,
	node TEXT NOT NULL,
	instance TEXT NOT NULL,
	expires_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS sync_requests (
	mirror_id INTEGER NOT NULL PRIMARY KEY,
	forced INTEGER NOT NULL DEFAULT 0,
	node TEXT NOT NULL,
	instance TEXT NOT NULL,
	token TEXT NOT NULL,
	requested_at TEXT NOT NULL
))",
};

// Projects and bindings came after the status rows; these bring older
// databases (and any row without one) up to date at every start. What
// follows "INSERT OR IGNORE INTO ". The orders are those in which SQLite's
// plans deliver the rows anyway (the grouping sorts by key, the join walks
// the status rows), so new ids come in the same order on every backend.
const char* const kBackfills[] = {
    "projects(project_key, name, created_by, created_at)\n"
    "SELECT project_key, MAX(name), '', MIN(updated_at) FROM device_projects GROUP BY project_key\n"
    "ORDER BY project_key",
    "project_bindings(project_id, device_id, local_path, created_at)\n"
    "SELECT p.id, dp.device_id, '', dp.updated_at\n"
    "FROM device_projects dp JOIN projects p ON p.project_key = dp.project_key\n"
    "ORDER BY dp.rowid",
};

// Columns that came after their tables, each with the statement that adds it.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* add;
};
const AddedColumn kAddedColumns[] = {
    {"mirrors", "fork_owner", "ALTER TABLE mirrors ADD COLUMN fork_owner TEXT NOT NULL DEFAULT ''"},
    {"mirrors", "fork_repo", "ALTER TABLE mirrors ADD COLUMN fork_repo TEXT NOT NULL DEFAULT ''"},
    {"mirrors", "fork_pushed_at", "ALTER TABLE mirrors ADD COLUMN fork_pushed_at TEXT"},
    {"release_assets", "uploaded_at", "ALTER TABLE release_assets ADD COLUMN uploaded_at TEXT"},
    {"mirrors", "last_node", "ALTER TABLE mirrors ADD COLUMN last_node TEXT NOT NULL DEFAULT ''"},
};

core::Result<bool> hasColumn(sql::Conn& c, const AddedColumn& col) {
  auto st = c.Prepare(c.dialect().ColumnExists());
  if (!st.ok()) return st.status();
  if (auto b = st->Bind(col.table, col.column); !b.ok()) return b;
  return st->Step();
}

// The name of the object that a CREATE ... IF NOT EXISTS statement makes.
std::string objectOf(std::string_view ddl) {
  constexpr std::string_view kMarker = "IF NOT EXISTS";
  size_t at = ddl.find(kMarker);
  if (at == std::string_view::npos) return "";
  size_t b = ddl.find_first_not_of(" \t\n", at + kMarker.size());
  if (b == std::string_view::npos) return "";
  size_t e = ddl.find_first_of(" \t\n(", b);
  return std::string(ddl.substr(b, e == std::string_view::npos ? e : e - b));
}

core::Result<bool> hasObject(sql::Conn& c, std::string_view ddl) {
  std::string name = objectOf(ddl);
  if (name.empty()) return core::Errorf("schema statement names no object: " + std::string(ddl));
  auto st = c.Prepare(c.dialect().ObjectExists());
  if (!st.ok()) return st.status();
  if (auto b = st->Bind(name); !b.ok()) return b;
  return st->Step();
}

// The schema statements that still have work to do: objects that are
// missing, and columns their tables lack.
core::Result<std::vector<std::string>> pending(sql::Conn& c) {
  std::vector<std::string> out;
  for (const char* ddl : kSchema) {
    auto has = hasObject(c, ddl);
    if (!has.ok()) return has.status();
    if (!*has) out.push_back(c.dialect().Schema(ddl));
  }
  for (const AddedColumn& col : kAddedColumns) {
    auto has = hasColumn(c, col);
    if (!has.ok()) return has.status();
    if (!*has) out.push_back(c.dialect().Schema(col.add));
  }
  return out;
}

}  // namespace

core::Result<std::unique_ptr<Store>> Store::Open(const std::string& setting) {
  std::unique_ptr<sql::Pool> pool;
  sql::Backend backend = sql::Backend::kSQLite;
  if (pg::IsURI(setting)) {
    backend = sql::Backend::kPostgres;
    pool = pg::NewPool(setting, kMaxConns);
  } else {
    std::string dir = std::filesystem::path(setting).parent_path().string();
    if (!dir.empty() && dir != ".") {
      if (auto st = core::MakeDirs(dir); !st.ok()) return st;
    }
    pool = sqlite::NewPool(fileURI(setting),
                           {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL"}, kMaxConns);
  }
  std::unique_ptr<Store> s(new Store(std::move(pool), sql::Dialect::Of(backend)));
  if (auto st = s->migrate(); !st.ok()) {
    (void)s->Close();
    return st;
  }
  return s;
}

Store::~Store() = default;

core::Status Store::Close() {
  heartbeats_->Stop();  // the heartbeats queued are applied first
  return db_->Close();
}

// Creates what is missing, then runs the back-fills. What exists is read
// first, so a start that finds the schema current runs no schema statement
// (on PostgreSQL an ALTER takes its table's exclusive lock even when the
// column is there, and would stop every node's work on the table).
//
// On PostgreSQL all of it is one transaction that writes: nodes starting at
// the same moment on an empty database take turns (the first creates, the
// others find everything in place), a failure leaves nothing half done, and
// the back-fills never meet a heartbeat's transaction in a deadlock. On
// SQLite the statements run one after another outside any transaction; one
// that fails because another process did the same meanwhile (an added
// column) counts as done once the schema shows it.
core::Status Store::migrate() {
  auto lease = db_->Write();
  if (!lease.ok()) return lease.status().Wrap("migrate");
  sql::Conn& c = lease->conn();
  const sql::Dialect& d = c.dialect();
  std::optional<sql::Tx> tx;
  if (d.backend() == sql::Backend::kPostgres) {
    auto begun = sql::Tx::Begin(*lease);
    if (!begun.ok()) return begun.status().Wrap("migrate");
    tx.emplace(std::move(*begun));
    // A large back-fill may take longer than any one request should.
    if (auto st = c.Exec("SET LOCAL statement_timeout = 0"); !st.ok()) return st.Wrap("migrate");
  }
  auto todo = pending(c);
  if (!todo.ok()) return todo.status().Wrap("migrate");
  for (const std::string& stmt : *todo) {
    if (auto st = c.Exec(stmt.c_str()); !st.ok()) {
      auto now = tx ? core::Result<std::vector<std::string>>(st) : pending(c);
      bool done = now.ok() && std::find(now->begin(), now->end(), stmt) == now->end();
      if (!done) return st.Wrap("migrate");
    }
  }
  for (const char* fill : kBackfills) {
    if (auto st = c.Exec(d.InsertOrIgnore(fill).c_str()); !st.ok()) return st.Wrap("migrate");
  }
  if (tx) return tx->Commit().Wrap("migrate");
  return core::OkStatus();
}

}  // namespace store
