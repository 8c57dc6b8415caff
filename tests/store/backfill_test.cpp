#include "heartbeat_fixture.h"

namespace store::testing {
namespace {

// A database written before projects and bindings existed: devices and their
// status rows only (in SQLite's words, and on PostgreSQL in its own).
class BackfillTest : public DatabaseTest {
 protected:
  void writeOldSchema() {
    exec(dialect().Schema(R"(CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL,
      os TEXT NOT NULL DEFAULT '', last_seen_at TEXT NOT NULL, created_at TEXT NOT NULL))"));
    exec(dialect().Schema(R"(CREATE TABLE device_projects (device_id TEXT NOT NULL,
      project_key TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', branch TEXT NOT NULL DEFAULT '',
      ahead INTEGER NOT NULL DEFAULT 0, behind INTEGER NOT NULL DEFAULT 0,
      dirty INTEGER NOT NULL DEFAULT 0, last_fetch_at TEXT, updated_at TEXT NOT NULL,
      PRIMARY KEY(device_id, project_key)))"));
    exec(R"(
    INSERT INTO devices VALUES ('d1', 'One', 'linux', '2025-03-05T00:00:00Z', '2025-01-01T00:00:00Z'),
                               ('d2', 'Two', 'linux', '2025-03-05T00:00:00Z', '2025-01-01T00:00:00Z');
    INSERT INTO device_projects(device_id, project_key, name, branch, updated_at) VALUES
      ('d1', 'https://h/t/x', 'x-old', 'main', '2025-03-03T00:00:00Z'),
      ('d2', 'https://h/t/x', 'x-new', 'dev',  '2025-03-01T00:00:00Z'),
      ('d3', 'https://h/t/x', '',      'main', '2025-03-04T00:00:00Z'),
      ('d2', 'https://h/t/y', '',      '',     '2025-03-02T00:00:00Z');
  )");
  }
};
INSTANTIATE_TEST_SUITE_P(, BackfillTest, fake::Backends(), fake::BackendName());

TEST_P(BackfillTest, OldDatabaseGetsAProjectPerKeyAndABindingPerStatusRow) {
  writeOldSchema();
  auto s = Store::Open(db_->setting());
  ASSERT_TRUE(s.ok()) << s.status().message();

  auto ps = (*s)->ListProjects(false);
  ASSERT_TRUE(ps.ok()) << ps.status().message();
  ASSERT_EQ(ps->size(), 2u);
  // Ordered by name: the empty name of y first. The greatest name, no
  // creator, the earliest report.
  const Project& y = (*ps)[0];
  const Project& x = (*ps)[1];
  EXPECT_EQ(y.Key, "https://h/t/y");
  EXPECT_EQ(y.Name, "");
  EXPECT_EQ(x.Key, "https://h/t/x");
  EXPECT_EQ(x.Name, "x-old");
  EXPECT_EQ(x.CreatedBy, "");
  EXPECT_EQ(fmtTS(x.CreatedAt), "2025-03-01T00:00:00Z");
  EXPECT_EQ(fmtTS(y.CreatedAt), "2025-03-02T00:00:00Z");
  EXPECT_FALSE(x.ArchivedAt);

  auto bindings = [](const Project& p) {
    std::string out;
    for (const auto& b : p.Bindings) {
      out += b.DeviceID + ":" + b.DeviceName + ":" + b.LocalPath + ":" + fmtTS(b.CreatedAt) + " ";
    }
    return out;
  };
  // A status row of a device without a device row (d3) is bound all the same.
  EXPECT_EQ(bindings(x),
            "d1:One::2025-03-03T00:00:00Z d2:Two::2025-03-01T00:00:00Z d3:::2025-03-04T00:00:00Z ");
  EXPECT_EQ(bindings(y), "d2:Two::2025-03-02T00:00:00Z ");
  EXPECT_EQ(x.Statuses.size(), 3u);
  EXPECT_EQ(y.Statuses.size(), 1u);

  // Heartbeats carry on from the back-filled rows, and a later start adds
  // nothing more.
  ASSERT_TRUE((*s)->UpsertHeartbeat(beat("d1", {proj("git@h:t/x.git", "", "/src/x")}, "One")).ok());
  ASSERT_TRUE((*s)->Close().ok());
  s = Store::Open(db_->setting());
  ASSERT_TRUE(s.ok()) << s.status().message();
  ps = (*s)->ListProjects(true);
  ASSERT_TRUE(ps.ok());
  ASSERT_EQ(ps->size(), 2u);
  EXPECT_EQ((*ps)[1].Name, "x-old");
  EXPECT_EQ(bindings((*ps)[1]).substr(0, 14), "d1:One:/src/x:");
  EXPECT_EQ((*ps)[1].Bindings.size(), 3u);
}

}  // namespace
}  // namespace store::testing
