// Several nodes on one database: each its own Store (its own pool), as
// separate processes would be, all working at the same moment.
#include <atomic>
#include <thread>

#include "heartbeat_fixture.h"

namespace store::testing {
namespace {

class NodesTest : public DatabaseTest {
 protected:
  std::unique_ptr<Store> node(const fake::TestDatabase& db) {
    auto s = Store::Open(db.setting());
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::unique_ptr<Store> node() { return node(*db_); }

  // What heartbeats leave behind, without ids and times: devices, status
  // rows, projects and bindings, each in key order.
  static std::string state(fake::TestDatabase& db) {
    std::string out;
    for (const char* select : {
             "SELECT id || '|' || name || '|' || os AS r FROM devices ORDER BY id",
             "SELECT device_id || '|' || project_key || '|' || name || '|' || branch || '|' || "
             "ahead || '|' || behind || '|' || dirty || '|' || coalesce(last_fetch_at, '-') AS r "
             "FROM device_projects ORDER BY device_id, project_key",
             "SELECT project_key || '|' || name || '|' || coalesce(archived_at, 'active') AS r "
             "FROM projects ORDER BY project_key",
             "SELECT p.project_key || '|' || b.device_id || '|' || b.local_path AS r "
             "FROM project_bindings b JOIN projects p ON p.id = b.project_id "
             "ORDER BY p.project_key, b.device_id",
         }) {
      auto r = db.Query("SELECT " + db.Joined("r", "\n") + " FROM (" + select + ") AS q");
      EXPECT_TRUE(r.ok()) << r.status().message();
      out += (r.ok() ? r->value_or("") : "<error>") + "\n--\n";
    }
    return out;
  }
};
INSTANTIATE_TEST_SUITE_P(, NodesTest, fake::Backends(), fake::BackendName());

// Devices whose reports overlap, half of them listing the shared projects
// in the opposite order, each device's heartbeat sent through all three
// nodes at once (the same device through two nodes at the same moment
// included): every heartbeat succeeds, none is torn, and the state is the
// one that the same heartbeats sent once each through one node leave.
TEST_P(NodesTest, HeartbeatsThroughThreeNodesAtOnceGiveTheResultsOfOne) {
  constexpr int kDevices = 12, kRepos = 10, kPerDevice = 6;
  std::vector<Heartbeat> beats;
  for (int d = 0; d < kDevices; d++) {
    std::vector<HeartbeatProject> ps;
    for (int i = 0; i < kPerDevice; i++) {
      int r = (d * 3 + (d % 2 ? kPerDevice - 1 - i : i)) % kRepos;
      HeartbeatProject p = proj("git@h:team/r" + std::to_string(r) + ".git",
                                "repo " + std::to_string(r), "/d" + std::to_string(d));
      p.Branch = "b" + std::to_string(d);
      p.Ahead = d;
      p.Behind = i;
      p.Dirty = (d + i) % 2;
      if (i % 2) p.LastFetchAt = at("2025-03-01T08:00:00Z");
      ps.push_back(std::move(p));
    }
    beats.push_back(beat("dev" + std::to_string(d), std::move(ps), "Device " + std::to_string(d)));
  }

  std::vector<std::unique_ptr<Store>> nodes;
  for (int i = 0; i < 3; i++) nodes.push_back(node());
  ASSERT_TRUE(nodes[0] && nodes[1] && nodes[2]);
  std::atomic<int> failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++) {
    ts.emplace_back([&, t] {
      Store& s = *nodes[t % 3];
      while (!go) std::this_thread::yield();
      for (int round = 0; round < 2; round++) {
        for (int k = 0; k < kDevices; k++) {
          // Threads of different nodes start at the same device.
          auto st = s.UpsertHeartbeat(beats[(k + t / 3 * 5) % kDevices]);
          if (!st.ok()) {
            failed++;
            ADD_FAILURE() << st.message();
          }
        }
      }
    });
  }
  go = true;
  for (auto& th : ts) th.join();
  EXPECT_EQ(failed.load(), 0);
  nodes.clear();

  // Every row of a device's reports carries that heartbeat's one time.
  EXPECT_EQ(raw("SELECT COUNT(*) FROM device_projects dp JOIN devices d ON d.id = dp.device_id "
                "WHERE dp.updated_at <> d.last_seen_at"),
            "0");
  // A project's creator is one of the devices that report it.
  EXPECT_EQ(raw("SELECT COUNT(*) FROM projects p WHERE NOT EXISTS (SELECT 1 FROM device_projects "
                "dp WHERE dp.project_key = p.project_key AND dp.device_id = p.created_by)"),
            "0");

  std::string why;
  auto one = fake::TestDatabase::Create(GetParam(), &why);
  ASSERT_NE(one, nullptr) << why;
  {
    auto s = node(*one);
    ASSERT_TRUE(s);
    for (const auto& hb : beats) ASSERT_TRUE(s->UpsertHeartbeat(hb).ok());
  }
  EXPECT_EQ(raw("SELECT (SELECT COUNT(*) FROM devices) || ' ' || "
                "(SELECT COUNT(*) FROM device_projects) || ' ' || (SELECT COUNT(*) FROM projects) "
                "|| ' ' || (SELECT COUNT(*) FROM project_bindings)"),
            "12 72 10 72");
  EXPECT_EQ(state(*db_), state(*one));
}

// The last two bindings of a project removed through two nodes at the same
// moment: one of the two finds none left and archives the project.
TEST_P(NodesTest, UnbindingTheLastBindingsThroughTwoNodesArchives) {
  auto a = node(), b = node();
  ASSERT_TRUE(a && b);
  for (int round = 0; round < 15; round++) {
    SCOPED_TRACE(round);
    auto id = a->EnsureProject("https://h/r" + std::to_string(round), "", "d1");
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(a->UpsertBinding(*id, "d1", "").ok());
    ASSERT_TRUE(b->UpsertBinding(*id, "d2", "").ok());
    std::atomic<int> ready{0};
    core::Result<bool> ra = false, rb = false;
    auto unbind = [&](Store& s, const char* device, core::Result<bool>& out) {
      ready++;
      while (ready < 2) std::this_thread::yield();
      out = s.DeleteBinding(*id, device);
    };
    std::thread ta(unbind, std::ref(*a), "d1", std::ref(ra));
    std::thread tb(unbind, std::ref(*b), "d2", std::ref(rb));
    ta.join();
    tb.join();
    ASSERT_TRUE(ra.ok()) << ra.status().message();
    ASSERT_TRUE(rb.ok()) << rb.status().message();
    EXPECT_NE(*ra, *rb);
    auto p = a->GetProject(*id);
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->ArchivedAt);
    EXPECT_TRUE(p->Bindings.empty());
  }
}

// Mirrors created through several nodes at once get ids of their own; the
// same source through two nodes is stored once, the other creation failing
// as a duplicate.
TEST_P(NodesTest, MirrorsCreatedThroughSeveralNodes) {
  std::vector<std::unique_ptr<Store>> nodes;
  for (int i = 0; i < 3; i++) nodes.push_back(node());
  ASSERT_TRUE(nodes[0] && nodes[1] && nodes[2]);
  std::atomic<int> created{0}, duplicates{0}, other{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        Mirror m;
        // Threads t and t+3 (two nodes) create the same sources.
        m.SourceURL = "https://h/o/r" + std::to_string(t % 3) + "-" + std::to_string(i);
        m.Name = m.Repo = "r";
        auto st = nodes[(t + t / 3) % 3]->CreateMirror(m);
        (st.ok() ? created : st.code() == core::Code::kAlreadyExists ? duplicates : other)++;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(created.load(), 30);
  EXPECT_EQ(duplicates.load(), 30);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(raw("SELECT COUNT(DISTINCT id) || ' ' || COUNT(DISTINCT source_url) FROM mirrors"),
            "30 30");
}

}  // namespace
}  // namespace store::testing
