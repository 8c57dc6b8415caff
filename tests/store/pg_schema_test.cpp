/*
 * Checks how opening a store builds and updates its tables on a PostgreSQL server, and how text
 * sorts there. Migrate opens and closes a store, so one call stands for one start of a node; Shape
 * and the Raw queries then look at the catalog or the rows from outside the store. The tests go
 * through a repeated start, several starts at once, a start while a reader holds locks, a start
 * that fails, and the filling of projects and bindings from status rows. The last test uses the
 * store just to create the tables and then works through a connection pool of its own.
 */
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "pg_fixture.h"
#include "store/pg_db.h"
#include "store/store.h"

namespace store::testing {
namespace {

class PgSchemaTest : public PgTest {
 protected:
  // Opens a store on the database, which migrates it, and closes it.
  core::Status Migrate(const std::string& uri) {
    auto s = Store::Open(uri);
    if (!s.ok()) return s.status();
    // A failing Close is reported to the running test but doesn't change the result, so the
    // returned status speaks of Open alone.
    EXPECT_TRUE((*s)->Close().ok());
    return core::OkStatus();
  }
  core::Status Migrate() { return Migrate(uri_); }

  // "table.column type [collation]" for every column, in table and column order.
  std::string Shape(const std::string& db) {
    // The whole catalog comes back as one string, one line per column, so two schemas can be
    // compared with a single ==. A column without a collation has NULL there; joining NULL gives
    // NULL, which coalesce turns into nothing. A database without tables gives NULL for the whole
    // string and so "".
    auto r = server_->Query(
        db,
        "SELECT string_agg(table_name || '.' || column_name || ' ' || data_type || "
        "coalesce(' ' || collation_name, ''), E'\\n' ORDER BY table_name, ordinal_position) "
        "FROM information_schema.columns WHERE table_schema = 'public'");
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->value_or("") : "";
  }
};

TEST_F(PgSchemaTest, CreatesTheSchemaOnceAndFindsItInPlaceLater) {
  auto st = Migrate();
  ASSERT_TRUE(st.ok()) << st.message();
  const std::string shape = Shape(db_);
  // The second start meets its own schema; an unchanged shape shows that it neither added nor
  // altered a column.
  st = Migrate();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Shape(db_), shape);

  const struct {
    const char* table;
    const char* columns;
  } tables[] = {
      {"mirrors",
       "id source_url host owner repo name interval_seconds releases_backup enabled local_path "
       "last_fetch_at last_push_at last_ok_at last_error last_ref_count next_run_at created_at "
       "fork_owner fork_repo fork_pushed_at last_node"},
      {"events", "id ts level kind mirror_id message"},
      {"release_assets", "id mirror_id asset_id tag name path size downloaded_at uploaded_at"},
      {"devices", "id name os last_seen_at created_at rowid"},
      {"device_projects",
       "device_id project_key name branch ahead behind dirty last_fetch_at updated_at rowid"},
      {"projects", "id project_key name created_by created_at archived_at"},
      {"project_bindings", "project_id device_id local_path created_at rowid"},
      {"kept_refs", "id mirror_id ref kept_ref old new at"},
      {"nodes", "name instance started_at heartbeat_at rowid"},
      {"mirror_leases", "mirror_id node instance expires_at rowid"},
      {"sync_requests", "mirror_id forced node instance token requested_at rowid"},
  };
  // Columns are joined in ordinal order, so a column that is missing, added or moved fails the
  // comparison for its table.
  for (const auto& t : tables) {
    EXPECT_EQ(Raw(std::string("SELECT string_agg(column_name, ' ' ORDER BY ordinal_position) "
                              "FROM information_schema.columns WHERE table_name = '") +
                  t.table + "'"),
              t.columns);
  }
  // The loop above can't notice a table it doesn't list. The count does: it must equal the eleven
  // entries of the array, and a new table needs both an entry and a new count.
  EXPECT_EQ(Raw("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"),
            "11");
  // Texts compare byte-wise and integers hold 64 bits, as on SQLite.
  EXPECT_EQ(Raw("SELECT string_agg(table_name || '.' || column_name, ' ') "
                "FROM information_schema.columns WHERE table_schema = 'public' AND "
                "NOT (data_type = 'text' AND collation_name = 'C' OR data_type = 'bigint')"),
            "<null>");

  // Defaults, and ids that are never given twice.
  const char* insert =
      "INSERT INTO mirrors(source_url, owner, repo, name, local_path, next_run_at, created_at) "
      "VALUES('u', 'o', 'r', 'n', 'p', 't', 't') RETURNING id";
  EXPECT_EQ(Raw(insert), "1");
  // concat_ws drops NULL arguments but keeps empty strings, so the nullable times are spelled out
  // as 'null' to hold their place. The leading comma of the expected text is the empty host, and
  // the gap between 1 and 0 is the empty last_error.
  EXPECT_EQ(Raw("SELECT concat_ws(',', host, interval_seconds, releases_backup, enabled, "
                "last_error, last_ref_count, fork_owner, fork_repo, "
                "coalesce(fork_pushed_at, 'null'), coalesce(last_ok_at, 'null')) FROM mirrors"),
            ",1800,0,1,,0,,,null,null");
  // The deleted row had the highest id. An id computed as the maximum plus one would be 1 again;
  // the expected 2 shows that the number is used up.
  RawExec("DELETE FROM mirrors");
  EXPECT_EQ(Raw(insert), "2");
}

// Several nodes start at the same moment on an empty database: each
// migration succeeds, and the schema is there once.
TEST_F(PgSchemaTest, NodesStartingTogetherOnAnEmptyDatabaseAllSucceed) {
  // The test's own database, migrated by a single start, supplies the shape that the concurrent
  // starts must arrive at.
  ASSERT_TRUE(Migrate().ok());
  const std::string want = Shape(db_);
  for (int round = 0; round < 4; round++) {
    // The race exists just while the tables are absent, so each round needs a new empty database.
    auto db = server_->CreateDatabase();
    ASSERT_TRUE(db.ok()) << db.status().message();
    const std::string uri = server_->URI(*db);
    constexpr int kNodes = 6;
    // Together ready and go form a starting gate: each thread counts itself in and spins, and the
    // main thread opens the gate once all six have arrived. Without it the first thread could
    // finish migrating before the last one exists.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Sized up front, so each thread writes its own element without a lock and no growth moves the
    // elements. The main thread reads them after the joins.
    std::vector<core::Status> results(kNodes);
    std::vector<std::thread> ts;
    for (int i = 0; i < kNodes; i++) {
      // The index is captured by value because the loop goes on changing its own i while the
      // threads run.
      ts.emplace_back([&, i] {
        ready++;
        while (!go) {
        }
        results[i] = Migrate(uri);
      });
    }
    while (ready < kNodes) std::this_thread::yield();
    go = true;
    for (auto& t : ts) t.join();
    for (const auto& st : results) EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(Shape(*db), want);
    // By now the threads are joined and each Migrate has closed its store, so the starts no longer
    // use this database.
    EXPECT_TRUE(server_->DropDatabase(*db).ok());
  }
}

// A start that finds the schema current changes no table, so it waits for
// no lock that another node's readers hold (an ALTER would wait for all of
// them, and every later reader for it).
TEST_F(PgSchemaTest, AStartOnACurrentSchemaWaitsForNoReader) {
  ASSERT_TRUE(Migrate().ok());
  auto pool = pg::NewPool(uri_, 1);
  // An optional lets the lease outlive the block that obtained it and still be given up at a
  // chosen moment, before the test ends.
  std::optional<sql::Lease> reader;
  {
    auto l = pool->Read();
    ASSERT_TRUE(l.ok());
    reader.emplace(std::move(*l));
  }
  // The transaction is left open on purpose, since table locks last until it ends. ACCESS SHARE is
  // the lock a plain SELECT takes; it conflicts with nothing but ACCESS EXCLUSIVE, the lock most
  // forms of ALTER TABLE ask for.
  ASSERT_TRUE((*reader)
                  ->Exec("BEGIN; LOCK TABLE mirrors, events, release_assets, devices, "
                         "device_projects, projects, project_bindings, nodes, mirror_leases, "
                         "sync_requests IN ACCESS SHARE MODE")
                  .ok());
  auto started = std::async(std::launch::async, [&] { return Migrate(); });
  // The outcome is stored and checked after the reader is gone. An ASSERT here would leave the
  // test and destroy started before reader, and the future's destructor waits for its task, which
  // in turn could be waiting for the reader's locks.
  const bool quick = started.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  reader.reset();  // a start that waits for the readers goes on now
  EXPECT_TRUE(quick);
  EXPECT_TRUE(started.get().ok());
}

TEST_F(PgSchemaTest, FailureIsWrappedAndLeavesNothingHalfDone) {
  // A view takes the name of a table that the migration needs, which makes the start fail.
  RawExec("CREATE VIEW release_assets AS SELECT 1 AS id");
  auto st = Migrate();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("migrate: ", 0), 0u) << st.message();
  // Counting base tables leaves out the planted view. Zero means that no table the migration may
  // have made before the error has remained.
  EXPECT_EQ(Raw("SELECT count(*) FROM information_schema.tables WHERE table_type = 'BASE TABLE' "
                "AND table_schema = 'public'"),
            "0");
}

TEST_F(PgSchemaTest, BackfillsProjectsAndBindingsFromStatusRowsAtEveryStart) {
  ASSERT_TRUE(Migrate().ok());
  // This project exists before the backfill and is archived. Its status row carries another name
  // and an earlier time, and neither may reach the project.
  RawExec(
      "INSERT INTO projects(project_key, name, created_by, created_at, archived_at) "
      "VALUES('k/c', 'kept', 'dev', '2025-01-01T00:00:00Z', '2025-02-01T00:00:00Z')");
  // "alpha" is the greater name byte-wise; a linguistic order says "Beta".
  RawExec(
      "INSERT INTO device_projects(device_id, project_key, name, updated_at) VALUES"
      "('d2', 'k/b', 'Beta', '2025-03-02T00:00:00Z'),"
      "('d1', 'k/b', 'alpha', '2025-03-01T08:05:09Z'),"
      "('d1', 'k/a', 'A', '2025-03-05T00:00:00Z'),"
      "('d3', 'k/c', 'other', '2024-12-01T00:00:00Z')");
  ASSERT_TRUE(Migrate().ok());

  const std::string projects =
      "SELECT string_agg(concat_ws(' ', id, project_key, name, '[' || created_by || ']', "
      "created_at, coalesce(archived_at, '-')), ' | ' ORDER BY id) FROM projects";
  const std::string bindings =
      "SELECT string_agg(concat_ws(' ', project_id, device_id, '[' || local_path || ']', "
      "created_at), ' | ' ORDER BY rowid) FROM project_bindings";
  // The new projects get their ids in key order, k/a before k/b, although the k/b rows were
  // written first. The two k/b rows make one project with the earlier of their times,
  // 2025-03-01T08:05:09Z, and an empty created_by.
  EXPECT_EQ(Raw(projects),
            "1 k/c kept [dev] 2025-01-01T00:00:00Z 2025-02-01T00:00:00Z | "
            "2 k/a A [] 2025-03-05T00:00:00Z - | "
            "3 k/b alpha [] 2025-03-01T08:05:09Z -");
  // One binding per status row, in the order those rows were inserted, each dated with the row's
  // updated_at. The archived project 1 gets its binding too and stays archived.
  EXPECT_EQ(Raw(bindings),
            "3 d2 [] 2025-03-02T00:00:00Z | 3 d1 [] 2025-03-01T08:05:09Z | "
            "2 d1 [] 2025-03-05T00:00:00Z | 1 d3 [] 2024-12-01T00:00:00Z");

  // Existing rows stay as they are; a removed binding whose status row is
  // still there comes back with an empty path; archiving is left alone.
  RawExec("DELETE FROM project_bindings WHERE project_id = 3 AND device_id = 'd2'");
  RawExec("UPDATE project_bindings SET local_path = '/src/a' WHERE project_id = 2");
  RawExec("UPDATE projects SET archived_at = '2025-04-01T00:00:00Z' WHERE id = 2");
  ASSERT_TRUE(Migrate().ok());
  EXPECT_EQ(Raw(projects),
            "1 k/c kept [dev] 2025-01-01T00:00:00Z 2025-02-01T00:00:00Z | "
            "2 k/a A [] 2025-03-05T00:00:00Z 2025-04-01T00:00:00Z | "
            "3 k/b alpha [] 2025-03-01T08:05:09Z -");
  // The restored d2 binding moves to the end because it is a new row with a new rowid, while its
  // time again comes from the status row. The path /src/a survives.
  EXPECT_EQ(Raw(bindings),
            "3 d1 [] 2025-03-01T08:05:09Z | 2 d1 [/src/a] 2025-03-05T00:00:00Z | "
            "1 d3 [] 2024-12-01T00:00:00Z | 3 d2 [] 2025-03-02T00:00:00Z");
}

// The store's orders (devices by name, status rows by key and device)
// follow the bytes, as SQLite's do: upper case before lower, ASCII before
// any other letter, whatever the database's collation.
TEST_F(PgSchemaTest, TextsOrderByteWise) {
  ASSERT_TRUE(Migrate().ok());
  const std::vector<std::string> names = {"b", "B", "a", "A",  "é",  "e", "É",
                                          "Z", "z", "ä", "_x", "10", "9", "a b"};
  auto pool = pg::NewPool(uri_, 2);
  {
    auto l = pool->Write();
    ASSERT_TRUE(l.ok());
    auto dev = (*l)->Prepare(
        "INSERT INTO devices(id, name, last_seen_at, created_at) VALUES(?, ?, 't', 't')");
    auto dp = (*l)->Prepare(
        "INSERT INTO device_projects(device_id, project_key, updated_at) VALUES(?, ?, 't')");
    ASSERT_TRUE(dev.ok() && dp.ok());
    for (size_t i = 0; i < names.size(); i++) {
      // The id is the name with a suffix, and the three inserts put the same texts into three
      // columns: the device name, the device_id under one shared key, and the project_key under
      // one shared device. Each ordering can then be tested by itself.
      ASSERT_TRUE(dev->Bind(names[i] + "-id", names[i]).ok());
      ASSERT_TRUE(dev->Exec().ok());
      ASSERT_TRUE(dp->Bind(names[i], "same").ok());
      ASSERT_TRUE(dp->Exec().ok());
      ASSERT_TRUE(dp->Bind("dev", names[i]).ok());
      ASSERT_TRUE(dp->Exec().ok());
    }
  }
  std::vector<std::string> want = names;
  // std::string compares its characters as unsigned bytes, which is the order wanted here. In
  // UTF-8 the accented letters start with a byte above 0x7F and so come after "z".
  std::sort(want.begin(), want.end());

  // Each call borrows a connection for one query and returns the first column of its rows in the
  // order received. A failure is recorded and gives an empty list, which then differs from want as
  // well.
  auto column = [&](const char* sql) -> std::vector<std::string> {
    auto l = pool->Read();
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return {};
    auto st = (*l)->Prepare(sql);
    EXPECT_TRUE(st.ok()) << st.status().message();
    if (!st.ok()) return {};
    auto rows = st->Collect([](sql::Stmt& s) { return s.Text(0); });
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    return rows.ok() ? *rows : std::vector<std::string>{};
  };
  EXPECT_EQ(column("SELECT name FROM devices ORDER BY name"), want);
  EXPECT_EQ(column("SELECT project_key FROM device_projects WHERE device_id = 'dev' "
                   "ORDER BY project_key, device_id"),
            want);
  EXPECT_EQ(column("SELECT device_id FROM device_projects WHERE project_key = 'same' "
                   "ORDER BY project_key, device_id"),
            want);
  // max follows the column's collation just as ORDER BY does. Byte-wise the greatest name is "é",
  // where a linguistic order would choose a form of "z".
  EXPECT_EQ(column("SELECT max(name) FROM devices"), std::vector<std::string>{want.back()});
  EXPECT_TRUE(pool->Close().ok());
}

}  // namespace
}  // namespace store::testing
