/*
 * Tests the store's projects: creating them by key, binding devices to local paths, renaming,
 * archiving, restoring and listing. Data enters through the store's calls, through heartbeats, or
 * as plain SQL for states that those calls don't produce, such as old dates and status rows
 * without a project. Results are read back both through the store and by SQL, so a wrong write
 * can't hide behind a matching wrong read. Each test runs on each backend that the suite is
 * instantiated with.
 */
#include "heartbeat_fixture.h"

namespace store::testing {
namespace {

// The helpers record a failure and then return a neutral value (0, an empty Project or an empty
// list), so a test goes on to its own comparisons instead of reading a failed result.
class ProjectTest : public HeartbeatTest {
 protected:
  int64_t ensure(const std::string& key, const std::string& name, const std::string& device) {
    auto id = store_->EnsureProject(key, name, device);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : 0;
  }
  void bind(int64_t id, const std::string& device, const std::string& path) {
    auto st = store_->UpsertBinding(id, device, path);
    // ASSERT leaves just this helper; the calling test goes on after a failed bind.
    ASSERT_TRUE(st.ok()) << st.message();
  }
  Project get(int64_t id) {
    auto p = store_->GetProject(id);
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.ok() ? *p : Project{};
  }
  std::vector<Project> list(bool archived) {
    auto ps = store_->ListProjects(archived);
    EXPECT_TRUE(ps.ok()) << ps.status().message();
    return ps.ok() ? *ps : std::vector<Project>{};
  }
  int64_t idOf(const std::string& key) {
    // The key must exist and must not contain a quote, as it is pasted into the SQL. Without a row
    // there is no number to parse, and stoll throws.
    return std::stoll(raw("SELECT id FROM projects WHERE project_key='" + key + "'"));
  }
  std::string project1() {
    // Joining with || gives NULL as soon as one part is NULL, so an absent archived_at is replaced
    // by the word 'active'.
    return raw(
        "SELECT name || '|' || created_by || '|' || created_at || '|' || "
        "coalesce(archived_at, 'active') FROM projects WHERE id=1");
  }
};
INSTANTIATE_TEST_SUITE_P(, ProjectTest, fake::Backends(), fake::BackendName());

TEST_P(ProjectTest, EnsureProjectCreatesOrReactivatesByKey) {
  EXPECT_EQ(ensure("Git@Host:Raw/Key", "First", "d1"), 1);
  // The key is the caller's to normalise.
  EXPECT_EQ(raw("SELECT project_key FROM projects"), "Git@Host:Raw/Key");
  // Old dates are planted so that a rewritten created_at would show, and the project is archived
  // so that the next call has something to reactivate.
  exec("UPDATE projects SET created_at='2025-01-01T00:00:00Z', archived_at='2025-02-01T00:00:00Z'");

  // An empty name keeps the stored one, and the second device doesn't become the creator: just
  // archived_at changes, back to NULL.
  EXPECT_EQ(ensure("Git@Host:Raw/Key", "", "d2"), 1);
  EXPECT_EQ(project1(), "First|d1|2025-01-01T00:00:00Z|active");
  // A name that isn't empty replaces the stored one, even on a project that is already active.
  EXPECT_EQ(ensure("Git@Host:Raw/Key", "Second", "d2"), 1);
  EXPECT_EQ(project1(), "Second|d1|2025-01-01T00:00:00Z|active");
  // (An upsert that updates still uses up an id of the AUTOINCREMENT key.)
  EXPECT_GT(ensure("other", "", "d2"), 1);
  EXPECT_EQ(raw("SELECT COUNT(*) FROM projects"), "2");
}

TEST_P(ProjectTest, UpsertBindingCreatesOrReplacesThePath) {
  // Neither the project nor the device is looked up.
  bind(7, "nobody", "/src/a");
  // The old date marks the row. If the next upsert deleted and inserted again, or wrote the time
  // anew, the flag in the query below would be 0 for "nobody".
  exec("UPDATE project_bindings SET created_at='2025-01-01T00:00:00Z'");
  // An empty path is a value like any other here and overwrites "/src/a", unlike the empty name
  // given to EnsureProject.
  bind(7, "nobody", "");
  bind(7, "other", "/b");
  EXPECT_EQ(rows("SELECT device_id || '|' || local_path || '|' || "
                 "CASE WHEN created_at='2025-01-01T00:00:00Z' THEN 1 ELSE 0 END "
                 "AS r FROM project_bindings ORDER BY device_id"),
            "nobody||1 ; other|/b|0");
}

TEST_P(ProjectTest, RenameAndRestoreWriteAsGiven) {
  int64_t id = ensure("k", "Name", "d1");
  // The surrounding blanks must come back unchanged, since the store doesn't trim names.
  ASSERT_TRUE(store_->RenameProject(id, "  spaced  ").ok());
  exec("UPDATE projects SET archived_at='2025-02-01T00:00:00Z'");
  ASSERT_TRUE(store_->RestoreProject(id).ok());
  EXPECT_EQ(raw("SELECT name || '|' || coalesce(archived_at, 'active') FROM projects"),
            "  spaced  |active");
  // Ids without a project are no error.
  EXPECT_TRUE(store_->RenameProject(99, "x").ok());
  EXPECT_TRUE(store_->RestoreProject(99).ok());
}

TEST_P(ProjectTest, DeleteBindingArchivesOnTheLastOne) {
  // The heartbeat creates project 1 together with a binding for d1, so the project has two
  // bindings after the next line.
  send(beat("d1", {proj("https://h/a", "A")}));
  bind(1, "d2", "/a");

  // The result tells whether the project was archived, not whether a row was removed. Here d2's
  // binding goes, d1's remains, and the answer is false.
  auto r = store_->DeleteBinding(1, "d2");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(get(1).ArchivedAt);

  r = store_->DeleteBinding(1, "d1");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(*r);
  ASSERT_TRUE(get(1).ArchivedAt);
  // The allowance of five seconds covers the time between the archiving and this check.
  EXPECT_GE(get(1).ArchivedAt->sec, core::Now().sec - 5);
  // The status row stays.
  EXPECT_EQ(raw("SELECT COUNT(*) FROM device_projects"), "1");

  // No binding to remove on a project without any: archived anew.
  exec("UPDATE projects SET archived_at='2025-01-01T00:00:00Z'");
  // What decides is that no binding is left after the call, not that the call removed one. The
  // planted date must therefore give way to a new one.
  r = store_->DeleteBinding(1, "stranger");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_NE(raw("SELECT archived_at FROM projects"), "2025-01-01T00:00:00Z");
}

TEST_P(ProjectTest, FailedArchivingRollsBackTheDelete) {
  int64_t id = ensure("k", "", "d1");
  bind(id, "d1", "/k");
  // The planted refusal strikes when archived_at is updated, which happens after the binding has
  // been deleted.
  refuse("refuse", "UPDATE OF archived_at", "projects", "", "no archiving");
  auto r = store_->DeleteBinding(id, "d1");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("no archiving"), std::string::npos);
  // The binding is back, so the delete and the archiving share one transaction and fail together.
  EXPECT_EQ(raw("SELECT COUNT(*) FROM project_bindings"), "1");
  EXPECT_EQ(raw("SELECT coalesce(archived_at, 'active') FROM projects"), "active");
}

TEST_P(ProjectTest, ListingOrderFilterAndJoins) {
  // Names chosen so that byte order, not case-folded order, decides.
  send(beat("d1", {proj("https://h/alpha", "alpha", "/alpha"), proj("https://h/zed1", "Zed")},
            "One"));
  // The empty name leaves "Zed" in place, and the project now has bindings and status rows from
  // two devices.
  send(beat("d2", {proj("https://h/zed1", ""), proj("https://h/beta", "beta")}, "Two"));
  int64_t zed2 = ensure("https://h/zed2", "Zed", "ghost");
  bind(zed2, "ghost", "/z");  // a device that never sent a heartbeat
  // This key differs from the first one just in the case of a letter, and that makes it a separate
  // project.
  int64_t upper = ensure("https://h/Alpha", "Alpha", "d1");
  ASSERT_TRUE(store_->DeleteBinding(idOf("https://h/zed1"), "d1").ok());  // d2's binding stays
  ASSERT_TRUE(store_->DeleteBinding(idOf("https://h/beta"), "d2").ok());  // archived
  ASSERT_TRUE(store_->DeleteBinding(upper, "nobody").ok());  // Alpha archived, never bound
  // A status row whose key has no project shows nowhere.
  exec(
      "INSERT INTO device_projects(device_id, project_key, updated_at) "
      "VALUES('d1', 'orphan', '2025-01-01T00:00:00Z')");

  // Flattens a listing into one line per project with its bindings (b) and statuses (s) in list
  // order, so one string comparison covers order, filter and joined names.
  auto describe = [](const std::vector<Project>& ps) {
    std::string out;
    for (const auto& p : ps) {
      out += p.Name + (p.ArchivedAt ? "(archived)" : "") + " b=";
      for (const auto& b : p.Bindings)
        out += b.DeviceID + ":" + b.DeviceName + ":" + b.LocalPath + ",";
      out += " s=";
      for (const auto& s : p.Statuses) out += s.DeviceID + ":" + s.DeviceName + ",";
      out += "\n";
    }
    return out;
  };
  // Active projects come before archived ones, and each group is in byte order: "Zed" precedes
  // "alpha" because Z is 0x5A and a is 0x61. The first line still has d1 among the statuses
  // although its binding was deleted, and "ghost" has an empty name because there is no device row
  // for it.
  auto all = list(true);
  EXPECT_EQ(describe(all),
            "Zed b=d2:Two:, s=d1:One,d2:Two,\n"
            "Zed b=ghost::/z, s=\n"
            "alpha b=d1:One:/alpha, s=d1:One,\n"
            "Alpha(archived) b= s=\n"
            "beta(archived) b= s=d2:Two,\n");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_LT(all[0].ID, all[1].ID);  // equal names by id
  EXPECT_EQ(all[1].ID, zed2);
  EXPECT_EQ(describe(list(false)),
            "Zed b=d2:Two:, s=d1:One,d2:Two,\n"
            "Zed b=ghost::/z, s=\n"
            "alpha b=d1:One:/alpha, s=d1:One,\n");
}

TEST_P(ProjectTest, FailingDeviceListingLeavesNamesEmpty) {
  send(beat("d1", {proj("https://h/a", "A", "/a")}, "Box"));
  // A devices "table" whose every read fails while stepping.
  exec(
      "ALTER TABLE devices RENAME TO devices_gone;"
      "CREATE VIEW devices AS SELECT id, abs(-9223372036854775807 - 1) AS name, os, "
      "last_seen_at, created_at FROM devices_gone;");
  // Makes sure that the planted view really fails. The lowest 64-bit integer has no positive
  // counterpart, so abs overflows for the row being read; it is written as a subtraction because
  // its digits alone exceed the integer range before the sign applies.
  ASSERT_FALSE(store_->ListDevices().ok());

  auto ps = list(true);
  ASSERT_EQ(ps.size(), 1u);
  ASSERT_EQ(ps[0].Bindings.size(), 1u);
  ASSERT_EQ(ps[0].Statuses.size(), 1u);
  EXPECT_EQ(ps[0].Bindings[0].DeviceName, "");
  EXPECT_EQ(ps[0].Statuses[0].DeviceName, "");
  // Reading the single project must tolerate the failing device names in the same way as the
  // listing.
  EXPECT_EQ(get(1), ps[0]);
}

TEST_P(ProjectTest, GetProjectFindsArchivedAndReportsMissingAsNoRows) {
  int64_t id = ensure("k", "", "d1");
  // The project has no binding at all, so this call does nothing but archive it.
  ASSERT_TRUE(store_->DeleteBinding(id, "d1").ok());
  EXPECT_TRUE(get(id).ArchivedAt);
  auto missing = store_->GetProject(id + 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), core::Code::kNotFound);
}

// GetProject reads one project with its own queries; it must give exactly
// what picking the project from the full listing gives, row order included.
TEST_P(ProjectTest, GetProjectEqualsItsEntryInTheFullListing) {
  // Devices report in an order unlike their ids, and re-report later, so
  // the order in which rows were written differs from every key order.
  const std::vector<std::string> devices = {"z9", "a1", "m5", "b2"};
  for (int round = 0; round < 2; round++) {
    for (size_t d = 0; d < devices.size(); d++) {
      std::vector<HeartbeatProject> ps;
      for (int k = 0; k < 6; k++) {
        // Each report leaves out two of the six keys, and the gaps move with device and round: for
        // d = 0 the first round omits 0 and 3, the second 2 and 5. The projects thus end up with
        // differing sets of devices.
        if ((k + d + round) % 3 == 0) continue;
        HeartbeatProject p =
            proj("git@h:team/p" + std::to_string(k) + ".git", round ? "" : "P" + std::to_string(k),
                 "/" + devices[d] + "/p" + std::to_string(k));
        p.Ahead = k;
        p.Dirty = d % 2;
        // Set for odd k alone, so the comparison meets status rows both with and without a fetch
        // time.
        if (k % 2) p.LastFetchAt = at("2025-03-01T08:00:00Z");
        ps.push_back(p);
      }
      // The second round runs through the ids backwards: d = 0 is sent as "b2", d = 3 as "z9".
      send(beat(devices[round ? devices.size() - 1 - d : d], ps, "Dev " + devices[d]));
    }
  }
  int64_t lone = ensure("https://h/lone", "", "ghost");
  bind(lone, "ghost", "/g");
  auto p = [&](int k) { return idOf("https://h/team/p" + std::to_string(k)); };
  bind(p(1), "ghost", "/g2");
  // "0first" sorts before the other device ids but is written last, so an order by id and an order
  // by insertion give different lists.
  bind(p(1), "0first", "");
  ASSERT_TRUE(store_->DeleteBinding(p(2), "a1").ok());
  ASSERT_TRUE(store_->RenameProject(p(3), "renamed").ok());
  for (const auto& d : devices) ASSERT_TRUE(store_->DeleteBinding(p(4), d).ok());  // archived
  exec(
      "INSERT INTO device_projects(device_id, project_key, updated_at) "
      "VALUES('a1', 'orphan', '2025-01-01T00:00:00Z')");

  auto all = list(true);
  // Six reported projects and the lone one; the orphan status row adds none.
  ASSERT_EQ(all.size(), 7u);
  size_t withSeveral = 0;
  for (const auto& p : all) {
    EXPECT_EQ(get(p.ID), p) << "project " << p.ID;
    // The condition adds 1 for a project with at least three bindings and two statuses, since
    // shorter lists would say little about order.
    withSeveral += p.Bindings.size() > 2 && p.Statuses.size() > 1;
  }
  EXPECT_GE(withSeveral, 3u);  // the order inside the lists was put to the test
}

}  // namespace
}  // namespace store::testing
