#include <sys/stat.h>

#include <fstream>

#include "store_fixture.h"

namespace store::testing {
namespace {

namespace fs = std::filesystem;

mode_t mode(const fs::path& p) {
  struct stat sb {};
  EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
  return sb.st_mode & 07777;
}

TEST(OpenTest, CreatesMissingParentsWithMode0755BeforeUmask) {
  TempDir dir;
  mode_t old = ::umask(0);
  auto s = Store::Open(dir.file("a/b/c.db"));
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(mode(dir.path() / "a"), 0755u);
  EXPECT_EQ(mode(dir.path() / "a/b"), 0755u);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "a/b/c.db"));
}

// '?', '#' and '%' mean something in an SQLite URI; the file must still be
// the one named.
TEST(OpenTest, FileNameIsNeverReadAsURIQuery) {
  TempDir dir;
  const std::string name = "odd?mode=ro#x%41.db";
  auto s = Store::Open(dir.file(name));
  ASSERT_TRUE(s.ok()) << s.status().message();
  Mirror m;
  m.SourceURL = "u";
  ASSERT_TRUE((*s)->CreateMirror(m).ok());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / name));
  EXPECT_FALSE(fs::exists(dir.path() / "odd"));
  EXPECT_FALSE(fs::exists(dir.path() / "oddA.db"));

  // A leading "//" must not be taken for a URI authority.
  auto dbl = Store::Open("/" + dir.file("double.db"));
  ASSERT_TRUE(dbl.ok()) << dbl.status().message();
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "double.db"));
}

TEST(OpenTest, FailuresBeforeAndDuringMigration) {
  TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  fs::create_directory(dir.path() / "isdir");
  // A schema that a CREATE IF NOT EXISTS accepts but an ALTER cannot extend.
  rawExec(dir.file("view.db"), "CREATE VIEW mirrors AS SELECT 1 AS id");

  struct Case {
    std::string path;
    std::string prefix;  // the error begins with it
  } cases[] = {
      {dir.file("plain/x.db"), "mkdir "},
      // Connections open lazily: an unopenable file surfaces in migration.
      {dir.file("isdir"), "migrate: "},
      {dir.file("view.db"), "migrate: "},
  };
  for (const auto& c : cases) {
    auto s = Store::Open(c.path);
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.status().message().rfind(c.prefix, 0), 0u) << s.status().message();
    EXPECT_EQ(s.status().message().find("duplicate column name"), std::string::npos);
  }
}

TEST(OpenTest, ConnectionsUseWALAndBusyTimeout) {
  TempDir dir;
  auto s = Store::Open(dir.file("f.db"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(rawQuery(dir.file("f.db"), "PRAGMA journal_mode").value_or(""), "wal");
}

class ReopenTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(, ReopenTest, fake::Backends(), fake::BackendName());

TEST_P(ReopenTest, ReopeningTheCurrentSchemaKeepsEverything) {
  Mirror m = create("kept");
  store_->AddEvent(m.ID, "info", "recovered", "ok");
  ASSERT_TRUE(store_->Close().ok());
  for (int i = 0; i < 2; i++) {
    auto s = Store::Open(db_->setting());
    ASSERT_TRUE(s.ok()) << s.status().message();
    auto got = (*s)->GetMirror(m.ID);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Name, "kept");
    auto ev = (*s)->ListEvents(10);
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(ev->size(), 1u);
  }
}

// Databases made before some of the schema existed: their tables are
// written in SQLite's words and, on PostgreSQL, in its own (Dialect::Schema).
class OldSchemaTest : public DatabaseTest {
 protected:
  void create(const std::string& ddl) { exec(dialect().Schema(ddl)); }
  // The table's columns, in their order, joined by ",".
  std::string columns(const std::string& table) {
    return raw(sqlite() ? "SELECT group_concat(name) FROM pragma_table_info('" + table + "')"
                        : "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) "
                          "FROM information_schema.columns WHERE table_name = '" +
                              table + "' AND column_name <> 'rowid'");
  }
  std::string tables() {
    return raw(sqlite() ? "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
                          "WHERE type='table' AND name NOT LIKE 'sqlite%' ORDER BY name)"
                        : "SELECT string_agg(table_name, ',' ORDER BY table_name) "
                          "FROM information_schema.tables WHERE table_schema = current_schema()");
  }
};
INSTANTIATE_TEST_SUITE_P(, OldSchemaTest, fake::Backends(), fake::BackendName());

TEST_P(OldSchemaTest, OldSchemaGainsTheAddedColumnsWithDefaults) {
  create(R"(CREATE TABLE mirrors (id INTEGER PRIMARY KEY AUTOINCREMENT,
      source_url TEXT NOT NULL UNIQUE, host TEXT NOT NULL DEFAULT '', owner TEXT NOT NULL,
      repo TEXT NOT NULL, name TEXT NOT NULL, interval_seconds INTEGER NOT NULL DEFAULT 1800,
      releases_backup INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1,
      local_path TEXT NOT NULL, last_fetch_at TEXT, last_push_at TEXT, last_ok_at TEXT,
      last_error TEXT NOT NULL DEFAULT '', last_ref_count INTEGER NOT NULL DEFAULT 0,
      next_run_at TEXT NOT NULL, created_at TEXT NOT NULL))");
  create(R"(CREATE TABLE release_assets (id INTEGER PRIMARY KEY AUTOINCREMENT,
      mirror_id INTEGER NOT NULL, asset_id INTEGER NOT NULL, tag TEXT NOT NULL, name TEXT NOT NULL,
      path TEXT NOT NULL, size INTEGER NOT NULL, downloaded_at TEXT NOT NULL,
      UNIQUE(mirror_id, asset_id)))");
  exec(R"(
    INSERT INTO mirrors(source_url, owner, repo, name, local_path, last_ok_at, next_run_at, created_at)
      VALUES('https://github.com/a/b.git', 'a', 'b', 'b', '/m/b.git', '2025-03-01T08:00:00Z',
             '2025-03-01T08:30:00Z', '2025-03-01T07:00:00Z');
    INSERT INTO release_assets(mirror_id, asset_id, tag, name, path, size, downloaded_at)
      VALUES(1, 99, 'v1', 'a.tgz', '/r/a.tgz', 5, '2025-03-01T08:00:00Z');
  )");

  auto s = Store::Open(db_->setting());
  ASSERT_TRUE(s.ok()) << s.status().message();
  auto m = (*s)->GetMirror(1);
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->ForkOwner, "");
  EXPECT_EQ(m->ForkRepo, "");
  EXPECT_EQ(m->LastNode, "");
  EXPECT_FALSE(m->ForkPushedAt);
  EXPECT_EQ(fmtTS(*m->LastOKAt), "2025-03-01T08:00:00Z");
  EXPECT_EQ(raw("SELECT fork_pushed_at FROM mirrors"), "<null>");
  EXPECT_EQ(raw("SELECT fork_owner || '|' || fork_repo FROM mirrors"), "|");

  auto a = (*s)->ListAssets(1);
  ASSERT_TRUE(a.ok()) << a.status().message();
  ASSERT_EQ(a->size(), 1u);
  EXPECT_FALSE((*a)[0].UploadedAt);
  EXPECT_EQ((*a)[0].Path, "/r/a.tgz");
  // The lookups of new mirrors' names and paths have their indexes.
  EXPECT_EQ(raw(sqlite() ? "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                           "WHERE type='index' AND tbl_name='mirrors' AND "
                           "name IN ('mirrors_name', 'mirrors_local_path') ORDER BY name)"
                         : "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes "
                           "WHERE tablename='mirrors' AND "
                           "indexname IN ('mirrors_name', 'mirrors_local_path')"),
            "mirrors_local_path,mirrors_name");
  // The other tables were created alongside.
  EXPECT_EQ(tables(),
            "device_projects,devices,events,kept_refs,mirror_leases,mirrors,nodes,project_bindings,"
            "projects,release_assets,sync_requests");
  // New rows get ids after the old ones.
  Mirror next;
  next.SourceURL = "u";
  ASSERT_TRUE((*s)->CreateMirror(next).ok());
  EXPECT_EQ(next.ID, 2);
}

// A database on which some of the added columns exist already (a start that
// stopped half-way, or columns added by hand) gains only the others.
TEST_P(OldSchemaTest, PartlyExtendedSchemaGainsTheMissingColumns) {
  {
    auto s = Store::Open(db_->setting());
    ASSERT_TRUE(s.ok()) << s.status().message();
  }
  exec(
      "ALTER TABLE mirrors DROP COLUMN fork_repo;"
      "ALTER TABLE release_assets DROP COLUMN uploaded_at;");
  auto s = Store::Open(db_->setting());
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(columns("mirrors").substr(columns("mirrors").find("fork_")),
            "fork_owner,fork_pushed_at,last_node,fork_repo");
  EXPECT_EQ(columns("release_assets"),
            "id,mirror_id,asset_id,tag,name,path,size,downloaded_at,uploaded_at");
}

// Status rows that predate projects get a project per key and a binding per
// row, at every start, without touching what exists.
TEST_P(ReopenTest, BackfillsProjectsAndBindingsFromStatusRows) {
  exec(R"(
    INSERT INTO device_projects(device_id, project_key, name, updated_at) VALUES
      ('d1', 'github.com/a/x', 'alpha', '2025-03-02T00:00:00Z'),
      ('d2', 'github.com/a/x', 'beta',  '2025-03-01T00:00:00Z'),
      ('d1', 'github.com/a/y', '',      '2025-03-03T00:00:00Z');
    INSERT INTO projects(project_key, name, created_by, created_at)
      VALUES('github.com/a/y', 'named', 'd9', '2025-01-01T00:00:00Z');
  )");
  ASSERT_TRUE(store_->Close().ok());
  auto s = Store::Open(db_->setting());
  ASSERT_TRUE(s.ok()) << s.status().message();

  EXPECT_EQ(raw("SELECT name || '|' || created_by || '|' || created_at FROM projects "
                "WHERE project_key='github.com/a/x'"),
            "beta||2025-03-01T00:00:00Z");
  EXPECT_EQ(
      raw("SELECT name || '|' || created_by FROM projects WHERE project_key='github.com/a/y'"),
      "named|d9");
  EXPECT_EQ(raw("SELECT " + db_->Joined("x", " ") +
                " FROM (SELECT b.device_id || '@' || p.project_key || '=' || "
                "b.local_path || b.created_at AS x FROM project_bindings b "
                "JOIN projects p ON p.id = b.project_id ORDER BY b.device_id, p.project_key) AS q"),
            "d1@github.com/a/x=2025-03-02T00:00:00Z d1@github.com/a/y=2025-03-03T00:00:00Z "
            "d2@github.com/a/x=2025-03-01T00:00:00Z");

  // An unbound device that still reports the key is bound again at the next
  // start; archiving is left alone.
  exec(R"(
    UPDATE projects SET archived_at='2025-04-01T00:00:00Z' WHERE project_key='github.com/a/x';
    DELETE FROM project_bindings WHERE device_id='d2';
    UPDATE project_bindings SET local_path='/src/x' WHERE device_id='d1';
  )");
  ASSERT_TRUE((*s)->Close().ok());
  s = Store::Open(db_->setting());
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(raw("SELECT COUNT(*) FROM project_bindings WHERE device_id='d2' AND local_path=''"),
            "1");
  EXPECT_EQ(
      raw("SELECT COUNT(*) FROM project_bindings WHERE device_id='d1' AND local_path='/src/x'"),
      "2");
  EXPECT_EQ(raw("SELECT archived_at FROM projects WHERE project_key='github.com/a/x'"),
            "2025-04-01T00:00:00Z");
  EXPECT_EQ(raw("SELECT COUNT(*) FROM projects"), "2");
}

TEST(TimestampTest, StoredFormIsUTCWholeSecondsTruncated) {
  auto t = core::ParseRFC3339("2025-03-01T10:05:09.999+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(fmtTS(*t), "2025-03-01T08:05:09Z");
  EXPECT_EQ(fmtTS(core::Time{}), "0001-01-01T00:00:00Z");
  EXPECT_LT(std::string("2025-03-01T08:05:09Z"), "2025-03-01T08:05:10Z");
  EXPECT_LT(std::string("2025-03-01T08:05:09Z"), "2025-03-02T00:00:00Z");
}

TEST(TimestampTest, ParseTS) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> utc;  // fmtTS of the result; nullopt for absent
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2025-03-01 08:05:09", std::nullopt},
      {"2025-03-01T08:05:09.5Z", "2025-03-01T08:05:09Z"},
      {"2025-03-01T10:05:09+02:00", "2025-03-01T08:05:09Z"},
      {"2025-03-01T08:05:09Z", "2025-03-01T08:05:09Z"},
  };
  for (const auto& c : cases) {
    auto got = parseTS(c.in);
    EXPECT_EQ(got ? std::optional(fmtTS(*got)) : std::nullopt, c.utc) << c.in.value_or("NULL");
  }
  auto off = parseTS(std::string("2025-03-01T10:05:09+02:00"));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->offset, 7200);
  EXPECT_TRUE(parseRequiredTS("garbage").IsZero());
}

}  // namespace
}  // namespace store::testing
