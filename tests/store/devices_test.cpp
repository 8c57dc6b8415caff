#include <atomic>
#include <map>
#include <thread>

#include "heartbeat_fixture.h"

namespace store::testing {
namespace {

class DeviceTest : public HeartbeatTest {
 protected:
  std::string statusRows() {
    return rows(
        "SELECT device_id || '|' || project_key || '|' || name || '|' || branch || '|' || "
        "ahead || '|' || behind || '|' || dirty || '|' || coalesce(last_fetch_at, 'NULL') AS r "
        "FROM device_projects ORDER BY device_id, project_key");
  }
  std::string projectRows() {
    return rows(
        "SELECT project_key || '|' || name || '|' || created_by || '|' || "
        "coalesce(archived_at, 'active') AS r FROM projects ORDER BY id");
  }
  std::string bindingRows() {
    return rows(
        "SELECT p.project_key || '|' || b.device_id || '|' || b.local_path AS r "
        "FROM project_bindings b JOIN projects p ON p.id = b.project_id "
        "ORDER BY p.project_key, b.device_id");
  }
};
INSTANTIATE_TEST_SUITE_P(, DeviceTest, fake::Backends(), fake::BackendName());

TEST_P(DeviceTest, FirstHeartbeatCreatesTheDeviceLaterOnesKeepItsCreation) {
  core::Time before = core::Now();
  send(beat("d1", {}, "Laptop", "linux"));
  auto devs = store_->ListDevices();
  ASSERT_TRUE(devs.ok()) << devs.status().message();
  ASSERT_EQ(devs->size(), 1u);
  EXPECT_EQ((*devs)[0].LastSeenAt, (*devs)[0].CreatedAt);
  EXPECT_GE((*devs)[0].CreatedAt.sec, before.sec);

  exec("UPDATE devices SET created_at='2025-01-01T00:00:00Z', last_seen_at='2025-01-02T00:00:00Z'");
  send(beat("d1", {}, " Desk top ", "darwin"));
  devs = store_->ListDevices();
  ASSERT_TRUE(devs.ok());
  ASSERT_EQ(devs->size(), 1u);
  const Device& d = (*devs)[0];
  EXPECT_EQ(d.Name, " Desk top ");  // stored as received
  EXPECT_EQ(d.OS, "darwin");
  EXPECT_EQ(fmtTS(d.CreatedAt), "2025-01-01T00:00:00Z");
  EXPECT_GE(d.LastSeenAt.sec, before.sec);
}

TEST_P(DeviceTest, HeartbeatStoresStatusRowsAndRegistersProjects) {
  HeartbeatProject a = proj("git@CodeHost:Team/Repo.git", "Repo", "/src/repo");
  a.Branch = "main";
  a.Ahead = 2;
  a.Behind = 3;
  a.Dirty = true;
  a.LastFetchAt = at("2025-03-01T10:05:09+02:00");
  HeartbeatProject b = proj("https://CodeHost/Team/Other", "");
  send(beat("d1", {a, proj("   ", "blank key"), b}));

  EXPECT_EQ(statusRows(),
            "d1|https://codehost/Team/Other|||0|0|0|NULL ; "
            "d1|https://codehost/Team/Repo|Repo|main|2|3|1|2025-03-01T08:05:09Z");
  EXPECT_EQ(projectRows(),
            "https://codehost/Team/Repo|Repo|d1|active ; https://codehost/Team/Other||d1|active");
  EXPECT_EQ(bindingRows(),
            "https://codehost/Team/Other|d1| ; https://codehost/Team/Repo|d1|/src/repo");
  // Every row of one heartbeat carries the one time of the device row.
  EXPECT_EQ(raw("SELECT COUNT(DISTINCT t) FROM (SELECT last_seen_at AS t FROM devices UNION ALL "
                "SELECT updated_at FROM device_projects UNION ALL SELECT created_at FROM projects "
                "UNION ALL SELECT created_at FROM project_bindings) AS q"),
            "1");
}

TEST_P(DeviceTest, LaterHeartbeatsReplaceStatusRowsAndUpdateProjects) {
  send(beat("d1", {proj("https://h/a", "A", "/a"), proj("https://h/b", "B", "/b")}));
  exec(
      "UPDATE projects SET archived_at='2025-01-01T00:00:00Z' WHERE project_key='https://h/a';"
      "UPDATE project_bindings SET created_at='2025-01-01T00:00:00Z'");

  // a: empty name keeps "A", no local path empties the binding's, archive cleared;
  // b: no longer reported, its status row goes, project and binding stay.
  send(beat("d1", {proj("https://h/a")}));
  EXPECT_EQ(statusRows(), "d1|https://h/a|||0|0|0|NULL");
  EXPECT_EQ(projectRows(), "https://h/a|A|d1|active ; https://h/b|B|d1|active");
  EXPECT_EQ(bindingRows(), "https://h/a|d1| ; https://h/b|d1|/b");
  EXPECT_EQ(
      raw("SELECT COUNT(DISTINCT created_at) || ' ' || MIN(created_at) FROM project_bindings"),
      "1 2025-01-01T00:00:00Z");

  // A non-empty name replaces one set by hand; another device's report does
  // not change the creator.
  ASSERT_TRUE(store_->RenameProject(1, "by hand").ok());
  send(beat("d2", {proj("https://h/a", "A2")}));
  EXPECT_EQ(projectRows(), "https://h/a|A2|d1|active ; https://h/b|B|d1|active");

  // An empty list clears the device's status rows and nothing else.
  send(beat("d1"));
  EXPECT_EQ(statusRows(), "d2|https://h/a|A2||0|0|0|NULL");
  EXPECT_EQ(bindingRows(), "https://h/a|d1| ; https://h/a|d2| ; https://h/b|d1|/b");

  // Reports that change nothing draw no ids: the next new project gets the
  // id after the last one.
  send(beat("d2", {proj("https://h/a", "A2"), proj("https://h/c", "C", "/c")}));
  send(beat("d2", {proj("https://h/a", "A2"), proj("https://h/c", "C", "/c")}));
  send(beat("d2", {proj("https://h/a", "A2"), proj("https://h/d", "D")}));
  EXPECT_EQ(raw("SELECT (SELECT id FROM projects WHERE project_key='https://h/d') - "
                "(SELECT id FROM projects WHERE project_key='https://h/c')"),
            "1");
}

TEST_P(DeviceTest, TwoAddressFormsFromTwoDevicesAreOneProject) {
  send(beat("d1", {proj("git@CodeHost:Team/Repo.git", "Repo")}));
  send(beat("d2", {proj("https://CodeHost/Team/Repo")}));
  EXPECT_EQ(projectRows(), "https://codehost/Team/Repo|Repo|d1|active");
  EXPECT_EQ(bindingRows(), "https://codehost/Team/Repo|d1| ; https://codehost/Team/Repo|d2|");
  EXPECT_EQ(
      raw("SELECT COUNT(*) FROM device_projects WHERE project_key='https://codehost/Team/Repo'"),
      "2");
}

// One clone listed under two remotes that name the same repository must not
// fail the whole heartbeat on the status table's key.
TEST_P(DeviceTest, EntriesWithTheSameKeyMerge) {
  HeartbeatProject first = proj("git@h:t/r.git", "First", "/one");
  first.Branch = "main";
  first.Dirty = true;
  HeartbeatProject second = proj("https://h/t/r", "", "/two");
  second.Branch = "dev";
  second.Ahead = 4;
  HeartbeatProject third = proj("HTTPS://H/t/r.git/", "", "/three");
  third.Branch = "topic";
  third.LastFetchAt = at("2025-03-01T08:00:00Z");
  send(beat("d1", {first, second, proj("https://h/other", "Other"), third}));

  // The last status and local path; the non-empty name; the first entry's place.
  EXPECT_EQ(statusRows(),
            "d1|https://h/other|Other||0|0|0|NULL ; "
            "d1|https://h/t/r|First|topic|0|0|0|2025-03-01T08:00:00Z");
  EXPECT_EQ(projectRows(), "https://h/t/r|First|d1|active ; https://h/other|Other|d1|active");
  EXPECT_EQ(bindingRows(), "https://h/other|d1| ; https://h/t/r|d1|/three");

  // A later non-empty name wins, as the project upsert would let it.
  send(beat("d1", {proj("https://h/t/r", "Old"), proj("git@h:t/r", "New")}));
  EXPECT_EQ(statusRows(), "d1|https://h/t/r|New||0|0|0|NULL");
  EXPECT_EQ(raw("SELECT name FROM projects WHERE project_key='https://h/t/r'"), "New");
}

// A failure anywhere in a heartbeat leaves none of its writes, the device
// row's update included.
TEST_P(DeviceTest, FailingHeartbeatLeavesNothingBehind) {
  send(beat("d1", {proj("https://h/a", "A", "/a")}, "old name"));
  const std::string before = statusRows() + "\n" + projectRows() + "\n" + bindingRows() + "\n" +
                             raw("SELECT name || last_seen_at FROM devices");
  exec("UPDATE devices SET last_seen_at='2025-01-01T00:00:00Z'");
  refuse("refuse", "INSERT", "project_bindings", "NEW.local_path = '/bad'", "refused binding");
  const std::string planted = statusRows() + "\n" + projectRows() + "\n" + bindingRows() + "\n" +
                              raw("SELECT name || last_seen_at FROM devices");

  auto st = store_->UpsertHeartbeat(
      beat("d1", {proj("https://h/b", "B", "/b"), proj("https://h/c", "C", "/bad")}, "new name"));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("refused binding"), std::string::npos) << st.message();
  EXPECT_EQ(statusRows() + "\n" + projectRows() + "\n" + bindingRows() + "\n" +
                raw("SELECT name || last_seen_at FROM devices"),
            planted);
  EXPECT_NE(before, planted);
}

TEST_P(DeviceTest, ListingsOrderAndParse) {
  send(beat("b-dev", {proj("https://h/z"), proj("https://h/a")}, "alpha"));
  send(beat("a-dev", {proj("https://h/z")}, "Zed"));
  exec(
      "INSERT INTO devices VALUES('c-dev', 'Mid', '', 'garbage', '');"
      "UPDATE device_projects SET updated_at='never', last_fetch_at='bad' WHERE device_id='a-dev'");

  auto devs = store_->ListDevices();
  ASSERT_TRUE(devs.ok()) << devs.status().message();
  std::vector<std::string> names;
  for (const auto& d : *devs) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Mid", "Zed", "alpha"}));  // byte order
  EXPECT_TRUE((*devs)[0].LastSeenAt.IsZero());
  EXPECT_TRUE((*devs)[0].CreatedAt.IsZero());

  auto rows = store_->ListDeviceProjects();
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  std::vector<std::string> order;
  for (const auto& r : *rows) order.push_back(r.ProjectKey + " " + r.DeviceID);
  EXPECT_EQ(order, (std::vector<std::string>{"https://h/a b-dev", "https://h/z a-dev",
                                             "https://h/z b-dev"}));
  EXPECT_TRUE((*rows)[1].UpdatedAt.IsZero());
  EXPECT_FALSE((*rows)[1].LastFetchAt);
}

// Heartbeats that queue behind a busy writer are committed together; one
// of them failing must take back all of its own writes and none of the
// others'.
TEST_P(DeviceTest, HeartbeatsCommittedTogetherKeepTheirOwnOutcomes) {
  send(beat("d3", {proj("https://h/shared", "S", "/old")}, "old name"));
  refuse("refuse", "INSERT", "project_bindings", "NEW.local_path = '/bad'", "refused binding");

  // On SQLite, holding the write lock from outside makes the heartbeats
  // queue up (elsewhere they meet as they come).
  sqlite3* door = nullptr;
  if (sqlite()) {
    ASSERT_EQ(sqlite3_open(db_->setting().c_str(), &door), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(door, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const std::vector<std::string> devs = {"d1", "d2", "d3", "d4"};
  std::vector<core::Status> out(devs.size());
  std::vector<std::thread> ts;
  for (size_t i = 0; i < devs.size(); i++) {
    ts.emplace_back([&, i] {
      const std::string& d = devs[i];
      out[i] = store_->UpsertHeartbeat(
          beat(d,
               {proj("https://h/shared", "", "/" + d),
                proj("https://h/only-" + d, "Only", d == "d3" ? "/bad" : "/" + d)},
               "new name"));
    });
  }
  if (door != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sqlite3_exec(door, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  for (auto& t : ts) t.join();
  sqlite3_close(door);

  for (size_t i = 0; i < devs.size(); i++) {
    SCOPED_TRACE(devs[i]);
    if (devs[i] == "d3") {
      EXPECT_NE(out[i].message().find("refused binding"), std::string::npos) << out[i].message();
    } else {
      EXPECT_TRUE(out[i].ok()) << out[i].message();
    }
  }
  EXPECT_EQ(rows("SELECT id AS r FROM devices WHERE name='new name' ORDER BY id"), "d1 ; d2 ; d4");
  EXPECT_EQ(rows("SELECT device_id AS r FROM device_projects WHERE project_key='https://h/shared' "
                 "ORDER BY device_id"),
            "d1 ; d2 ; d3 ; d4");
  EXPECT_EQ(statusRows().find("only-d3"), std::string::npos);
  EXPECT_EQ(raw("SELECT COUNT(*) FROM projects WHERE project_key='https://h/only-d3'"), "0");
  EXPECT_EQ(raw("SELECT local_path FROM project_bindings WHERE device_id='d3'"), "/old");
  EXPECT_EQ(raw("SELECT COUNT(*) FROM project_bindings WHERE device_id IN ('d1','d2','d4')"), "6");
  // d3 as it was before the failed heartbeat.
  EXPECT_EQ(
      rows("SELECT device_id || '|' || project_key AS r FROM device_projects WHERE device_id='d3'"),
      "d3|https://h/shared");
  EXPECT_EQ(raw("SELECT name FROM devices WHERE id='d3'"), "old name");
}

// A long list is written in several statements; every entry must land with
// its own values and be bound to its own project.
TEST_P(DeviceTest, LongProjectListsAreStoredWhole) {
  std::vector<HeartbeatProject> ps;
  for (int i = 0; i < 45; i++) {  // more than one statement's worth, and not a power of two
    HeartbeatProject p = proj("git@h:t/r" + std::to_string(i) + ".git", "R" + std::to_string(i),
                              "/src/r" + std::to_string(i));
    p.Ahead = i;
    ps.push_back(std::move(p));
  }
  exec(
      "INSERT INTO projects(project_key, name, created_by, created_at) "
      "VALUES('https://h/t/r7', 'seven', 'x', '2025-01-01T00:00:00Z')");
  send(beat("d1", ps));
  EXPECT_EQ(raw("SELECT COUNT(*) FROM device_projects WHERE device_id='d1' AND "
                "project_key = 'https://h/t/r' || ahead AND name = 'R' || ahead"),
            "45");
  EXPECT_EQ(raw("SELECT COUNT(*) FROM project_bindings b JOIN projects p ON p.id = b.project_id "
                "WHERE b.local_path = '/src/r' || substr(p.project_key, 14) AND "
                "p.name = 'R' || substr(p.project_key, 14)"),
            "45");
  EXPECT_EQ(raw("SELECT created_by FROM projects WHERE project_key='https://h/t/r7'"), "x");
  // New projects take their ids in list order (the known one's turn uses
  // up an id, as it always has).
  EXPECT_EQ(rows("SELECT project_key AS r FROM projects WHERE id IN (2, 3, 46) ORDER BY id"),
            "https://h/t/r0 ; https://h/t/r1 ; https://h/t/r44");
}

// Heartbeats and unbindings are transactions that begin with a write; many
// at once must all go through (none failing on a busy database), readers
// must see whole heartbeats, and each caller must get its own outcome (one
// caller may apply the heartbeats queued behind its own).
TEST_P(DeviceTest, ConcurrentHeartbeatsEachGetTheirOwnOutcome) {
  refuse("refuse", "INSERT", "project_bindings", "NEW.local_path = '/bad'", "refused");
  std::atomic<int> wrong{0}, torn{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto rows = store_->ListDeviceProjects();
      if (!rows.ok()) {
        wrong++;
        continue;
      }
      std::map<std::string, int> per;
      for (const auto& r : *rows) per[r.DeviceID]++;
      for (const auto& [dev, n] : per) torn += n != 5;
    }
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&, i] {
      const std::string dev = "d" + std::to_string(i);
      // Device d0 always reports one refused binding; its heartbeats fail.
      std::vector<HeartbeatProject> ps;
      for (int k = 0; k < 5; k++) {
        ps.push_back(
            proj("https://h/p" + std::to_string(k), "", i == 0 && k == 4 ? "/bad" : "/" + dev));
      }
      for (int j = 0; j < 15; j++) {
        auto st = store_->UpsertHeartbeat(beat(dev, ps));
        if (st.ok() == (i == 0) || (i == 0 && st.message().find("refused") == std::string::npos))
          wrong++;
        if (i != 0 && j % 5 == 4 && !store_->DeleteBinding(1, dev).ok()) wrong++;
      }
    });
  }
  for (auto& t : ts) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(raw("SELECT COUNT(*) FROM device_projects"), "35");
  EXPECT_EQ(raw("SELECT COUNT(*) FROM devices WHERE id='d0'"), "0");
  EXPECT_EQ(raw("SELECT COUNT(*) FROM projects"), "5");
  EXPECT_EQ(raw("SELECT COUNT(*) FROM project_bindings WHERE project_id=1"), "0");
}

}  // namespace
}  // namespace store::testing
