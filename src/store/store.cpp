// Opening the database: its directory, the connection pool and the schema
// migration that runs at every start.
#include "store/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

// Creates dir and its missing parents with mode 0755 (before the umask).
core::Status mkdirAll(const std::string& dir) {
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return core::OkStatus();
    return core::Errorf("mkdir " + dir + ": not a directory");
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (auto st = mkdirAll(parent); !st.ok()) return st;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Lost a race with another creator, or the path ends in "/." or "..".
    if (::stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return core::OkStatus();
    return core::Errorf("mkdir " + dir + ": " + std::strerror(err));
  }
  return core::OkStatus();
}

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
    // Projects and bindings came after the status rows; these bring older
    // databases (and any row without one) up to date at every start.
    "INSERT OR IGNORE INTO projects(project_key, name, created_by, created_at)\n"
    "SELECT project_key, MAX(name), '', MIN(updated_at) FROM device_projects GROUP BY project_key",
    "INSERT OR IGNORE INTO project_bindings(project_id, device_id, local_path, created_at)\n"
    "SELECT p.id, dp.device_id, '', dp.updated_at\n"
    "FROM device_projects dp JOIN projects p ON p.project_key = dp.project_key",
};

// Indexes that came after their tables, for the lookups that choose a new
// mirror's name and local path (Store::TakenMirrorNames, TakenLocalPaths)
// without reading every mirror. IF NOT EXISTS makes each safe to run at
// every start, and on a database made before it, by this process or by
// another at the same time.
const char* const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS mirrors_name ON mirrors(name)",
    "CREATE INDEX IF NOT EXISTS mirrors_local_path ON mirrors(local_path)",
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
};

core::Result<bool> hasColumn(sql::Conn& c, const AddedColumn& col) {
  auto st = c.Prepare("SELECT 1 FROM pragma_table_info(?) WHERE name=?");
  if (!st.ok()) return st.status();
  if (auto b = st->Bind(col.table, col.column); !b.ok()) return b;
  return st->Step();
}

}  // namespace

core::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && dir != ".") {
    if (auto st = mkdirAll(dir); !st.ok()) return st;
  }
  auto pool = std::make_unique<sql::Pool>(
      fileURI(path),
      std::vector<std::string>{"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL"},
      kMaxConns);
  std::unique_ptr<Store> s(new Store(std::move(pool)));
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

core::Status Store::migrate() {
  {
    auto lease = db_->Write();
    if (!lease.ok()) return lease.status().Wrap("migrate");
    for (const char* stmt : kSchema) {
      if (auto st = (*lease)->Exec(stmt); !st.ok()) return st.Wrap("migrate");
    }
  }
  if (auto st = migrateHistory(); !st.ok()) return st;
  if (auto st = addColumns(); !st.ok()) return st;
  auto lease = db_->Write();
  if (!lease.ok()) return lease.status().Wrap("migrate");
  for (const char* stmt : kIndexes) {
    if (auto st = (*lease)->Exec(stmt); !st.ok()) return st.Wrap("migrate");
  }
  return core::OkStatus();
}

// Adds each column the table lacks. The table itself says which exist; an
// ALTER that fails because another process added the column meanwhile
// counts as done once the table shows it.
core::Status Store::addColumns() {
  auto lease = db_->Write();
  if (!lease.ok()) return lease.status().Wrap("migrate");
  for (const AddedColumn& col : kAddedColumns) {
    auto has = hasColumn(lease->conn(), col);
    if (!has.ok()) return has.status().Wrap("migrate");
    if (*has) continue;
    if (auto st = (*lease)->Exec(col.add); !st.ok()) {
      auto now = hasColumn(lease->conn(), col);
      if (!now.ok() || !*now) return st.Wrap("migrate");
    }
  }
  return core::OkStatus();
}

}  // namespace store
