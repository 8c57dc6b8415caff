/*
 * Brings a PostgreSQL database up to date by running two ordered lists of statements on one
 * connection. Migrate leases a write connection, opens a transaction, takes the lock, runs kSchema
 * and then kAddedColumns, and commits. No schema version is kept: the statements themselves skip
 * what is already there, so a new database and an old one take the same path. The lists run from
 * top to bottom, and later entries count on earlier ones.
 */
#include "store/pg_schema.h"

namespace store::pg {
namespace {

// The key of the advisory lock that migrations take: "ferncot" in ASCII.
constexpr const char* kMigrateLock = "SELECT pg_advisory_xact_lock(28549237493620596)";

// A column edited here reaches only databases that lack the table, as IF NOT EXISTS skips the
// whole statement; existing tables get new columns through kAddedColumns. The back-fills come last
// because they use the tables above, and the bindings join to the projects just inserted. Status
// rows named '' and 'app' for one key give a single project 'app', since the empty text sorts
// lowest under MAX, with the smaller updated_at as its created_at.
const char* const kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS mirrors (
	id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
	source_url TEXT COLLATE "C" NOT NULL UNIQUE,
	host TEXT COLLATE "C" NOT NULL DEFAULT '',
	owner TEXT COLLATE "C" NOT NULL,
	repo TEXT COLLATE "C" NOT NULL,
	name TEXT COLLATE "C" NOT NULL,
	interval_seconds BIGINT NOT NULL DEFAULT 1800,
	releases_backup BIGINT NOT NULL DEFAULT 0,
	enabled BIGINT NOT NULL DEFAULT 1,
	local_path TEXT COLLATE "C" NOT NULL,
	last_fetch_at TEXT COLLATE "C",
	last_push_at TEXT COLLATE "C",
	last_ok_at TEXT COLLATE "C",
	last_error TEXT COLLATE "C" NOT NULL DEFAULT '',
	last_ref_count BIGINT NOT NULL DEFAULT 0,
	next_run_at TEXT COLLATE "C" NOT NULL,
	created_at TEXT COLLATE "C" NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS events (
	id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
	ts TEXT COLLATE "C" NOT NULL,
	level TEXT COLLATE "C" NOT NULL,
	kind TEXT COLLATE "C" NOT NULL,
	mirror_id BIGINT,
	message TEXT COLLATE "C" NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS release_assets (
	id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
	mirror_id BIGINT NOT NULL,
	asset_id BIGINT NOT NULL,
	tag TEXT COLLATE "C" NOT NULL,
	name TEXT COLLATE "C" NOT NULL,
	path TEXT COLLATE "C" NOT NULL,
	size BIGINT NOT NULL,
	downloaded_at TEXT COLLATE "C" NOT NULL,
	UNIQUE(mirror_id, asset_id)
))",
    R"(CREATE TABLE IF NOT EXISTS devices (
	id TEXT COLLATE "C" PRIMARY KEY,
	name TEXT COLLATE "C" NOT NULL,
	os TEXT COLLATE "C" NOT NULL DEFAULT '',
	last_seen_at TEXT COLLATE "C" NOT NULL,
	created_at TEXT COLLATE "C" NOT NULL,
	rowid BIGINT GENERATED ALWAYS AS IDENTITY
))",
    R"(CREATE TABLE IF NOT EXISTS device_projects (
	device_id TEXT COLLATE "C" NOT NULL,
	project_key TEXT COLLATE "C" NOT NULL,
	name TEXT COLLATE "C" NOT NULL DEFAULT '',
	branch TEXT COLLATE "C" NOT NULL DEFAULT '',
	ahead BIGINT NOT NULL DEFAULT 0,
	behind BIGINT NOT NULL DEFAULT 0,
	dirty BIGINT NOT NULL DEFAULT 0,
	last_fetch_at TEXT COLLATE "C",
	updated_at TEXT COLLATE "C" NOT NULL,
	rowid BIGINT GENERATED ALWAYS AS IDENTITY,
	PRIMARY KEY(device_id, project_key)
))",
    R"(CREATE TABLE IF NOT EXISTS projects (
	id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
	project_key TEXT COLLATE "C" NOT NULL UNIQUE,
	name TEXT COLLATE "C" NOT NULL DEFAULT '',
	created_by TEXT COLLATE "C" NOT NULL DEFAULT '',
	created_at TEXT COLLATE "C" NOT NULL,
	archived_at TEXT COLLATE "C"
))",
    R"(CREATE TABLE IF NOT EXISTS project_bindings (
	project_id BIGINT NOT NULL,
	device_id TEXT COLLATE "C" NOT NULL,
	local_path TEXT COLLATE "C" NOT NULL DEFAULT '',
	created_at TEXT COLLATE "C" NOT NULL,
	rowid BIGINT GENERATED ALWAYS AS IDENTITY,
	PRIMARY KEY(project_id, device_id)
))",
    // Projects and bindings came after the status rows; these bring any row
    // without one up to date at every start. The orders give new ids in the
    // order SQLite's back-fills give them: projects by key, bindings by
    // status row.
    "INSERT INTO projects(project_key, name, created_by, created_at)\n"
    "SELECT project_key, MAX(name), '', MIN(updated_at) FROM device_projects GROUP BY project_key\n"
    "ORDER BY project_key\n"
    "ON CONFLICT DO NOTHING",
    "INSERT INTO project_bindings(project_id, device_id, local_path, created_at)\n"
    "SELECT p.id, dp.device_id, '', dp.updated_at\n"
    "FROM device_projects dp JOIN projects p ON p.project_key = dp.project_key\n"
    "ORDER BY dp.rowid\n"
    "ON CONFLICT DO NOTHING",
};

// Needed on a new database too, as kSchema creates mirrors and release_assets without these
// columns. A NOT NULL column must have its default here, because rows already stored need a value;
// the nullable ones start as NULL.
const char* const kAddedColumns[] = {
    R"(ALTER TABLE mirrors ADD COLUMN IF NOT EXISTS fork_owner TEXT COLLATE "C" NOT NULL DEFAULT '')",
    R"(ALTER TABLE mirrors ADD COLUMN IF NOT EXISTS fork_repo TEXT COLLATE "C" NOT NULL DEFAULT '')",
    R"(ALTER TABLE mirrors ADD COLUMN IF NOT EXISTS fork_pushed_at TEXT COLLATE "C")",
    R"(ALTER TABLE release_assets ADD COLUMN IF NOT EXISTS uploaded_at TEXT COLLATE "C")",
};

}  // namespace

core::Status Migrate(Pool& pool) {
  auto lease = pool.Write();
  if (!lease.ok()) return lease.status().Wrap("migrate");
  // The transaction must be open before the lock is taken: pg_advisory_xact_lock holds until the
  // transaction ends, so outside one it would be let go as soon as its own SELECT finished.
  auto tx = Tx::Begin(*lease);
  if (!tx.ok()) return tx.status().Wrap("migrate");
  // Concurrent CREATE TABLE IF NOT EXISTS can both find no table and then
  // collide; the lock makes later starters wait for the first to commit.
  if (auto st = tx->conn().Exec(kMigrateLock); !st.ok()) return st.Wrap("migrate");
  // The first failure ends the run, since PostgreSQL refuses further statements in a transaction
  // once one has failed.
  for (const char* stmt : kSchema) {
    if (auto st = tx->conn().Exec(stmt); !st.ok()) return st.Wrap("migrate");
  }
  for (const char* stmt : kAddedColumns) {
    if (auto st = tx->conn().Exec(stmt); !st.ok()) return st.Wrap("migrate");
  }
  // The commit publishes all changes at once and releases the advisory lock, so no unlock call is
  // needed.
  return tx->Commit().Wrap("migrate");
}

}  // namespace store::pg
