// Nodes that share the mirrors: several engines and schedulers, each with
// its own store (pool), node registration and data directory, on one
// PostgreSQL database in this process, with the periods shortened. Every
// run is recorded with its node and span.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "gitea/client.h"
#include "metrics/registry.h"
#include "metrics/service.h"
#include "mirror/engine.h"
#include "mirror/node.h"
#include "mirror/scheduler.h"
#include "store/store.h"
#include "support/fake_gitea.h"
#include "support/git_backend.h"
#include "support/git_fixtures.h"
#include "support/scrape.h"
#include "support/test_database.h"

namespace mirror {
namespace {

using namespace std::chrono_literals;
using Clock = core::Clock;
namespace fs = std::filesystem;

struct Span {
  int node;
  RunReport run;
};

class Recorder {
 public:
  std::function<void(const RunReport&)> For(int node) {
    return [this, node](const RunReport& r) {
      std::lock_guard lk(mu_);
      spans_.push_back({node, r});
    };
  }
  std::vector<Span> Spans() {
    std::lock_guard lk(mu_);
    return spans_;
  }
  // Per mirror, its runs by start.
  std::map<int64_t, std::vector<Span>> ByMirror() {
    std::map<int64_t, std::vector<Span>> out;
    for (auto& s : Spans()) out[s.run.mirrorID].push_back(s);
    for (auto& [id, list] : out) {
      std::sort(list.begin(), list.end(),
                [](const Span& a, const Span& b) { return a.run.start < b.run.start; });
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Span> spans_;
};

// One node: its store, registration, engine and scheduler.
struct TestNode {
  std::unique_ptr<fake::TempDir> dir = std::make_unique<fake::TempDir>();
  std::unique_ptr<store::Store> store;
  std::unique_ptr<Node> node;
  std::unique_ptr<gitea::Client> gitea;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Scheduler> scheduler;
  core::Canceler stop;
  std::thread polling;

  std::string dataDir() const { return dir->Sub("data"); }
  void Stop() {
    stop();
    if (polling.joinable()) polling.join();
    if (scheduler) {
      EXPECT_TRUE(scheduler->Wait(core::Context::Background()));
    }
    if (engine) {
      engine->Stop();
      EXPECT_TRUE(engine->Wait(core::Context::Background()));
    }
    if (node) node->Leave();
  }
};

class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    db_ = fake::TestDatabase::Create(fake::Backend::kPostgres, &why);
    ASSERT_NE(db_, nullptr) << why;
    gitea_.SetGitHandler(fake::GiteaGitHandler(gitea_, giteaRoot_.path()));
  }
  void TearDown() override {
    for (auto& n : nodes_) n->Stop();
  }

  // A node on the database at uri (the test's database when empty), with
  // a Gitea client when given one.
  TestNode& addNode(const std::string& uri = "", fake::FakeGitea* gitea = nullptr,
                    std::chrono::milliseconds lockWait = 10s,
                    metrics::ServiceMetrics* metrics = nullptr) {
    const int i = static_cast<int>(nodes_.size());
    auto n = std::make_unique<TestNode>();
    auto s = store::Store::Open(uri.empty() ? db_->setting() : uri);
    EXPECT_TRUE(s.ok()) << s.status().message();
    n->store = std::move(*s);
    NodeOptions no;
    no.name = "node" + std::to_string(i) + ":8096";
    no.beatEvery = 100ms;
    no.liveSeconds = 2;
    n->node = std::make_unique<Node>(*n->store, no);
    EXPECT_TRUE(n->node->Join().ok());
    if (gitea) {
      n->gitea = std::make_unique<gitea::Client>(gitea->URL(), gitea->user(), gitea->token(),
                                                 gitea->org());
    }
    EngineOptions eo;
    eo.store = n->store.get();
    eo.dataDir = n->dataDir();
    eo.gitea = n->gitea.get();
    eo.lockWait = lockWait;
    eo.runLimit = 60s;
    eo.retryUnit = 10ms;
    eo.streamWait = 500ms;
    eo.node = n->node.get();
    eo.leases.ttl = 3s;
    eo.leases.renewEvery = 300ms;
    eo.leases.margin = 1s;
    eo.leases.poll = 50ms;
    eo.onRun = recorder_.For(i);
    eo.metrics = metrics;
    n->engine = std::make_unique<Engine>(eo);
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  void startScheduler(TestNode& n, int64_t workers = 6) {
    n.scheduler = std::make_unique<Scheduler>(*n.store, *n.engine, workers, 200ms, n.node.get());
    n.scheduler->SetSteal(60s);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    n.stop = std::move(cancel);
    n.polling = std::thread([s = n.scheduler.get(), ctx = ctx] { s->Run(ctx); });
  }

  // Mirrors of fresh one-commit bare repositories, created through the
  // first node as the API would (its path under that node's data directory).
  std::vector<store::Mirror> createMirrors(int count, int64_t interval) {
    std::vector<store::Mirror> out;
    TestNode& creator = *nodes_.front();
    for (int i = 0; i < count; i++) {
      const std::string src = sources_.Sub("r" + std::to_string(i) + ".git");
      fake::MakeBareRepo(src, 1, 0, i % 3);
      store::Mirror m;
      m.SourceURL = src;
      m.Owner = "team";
      m.Repo = "r" + std::to_string(i);
      m.Name = m.Repo;
      m.IntervalSeconds = interval;
      m.Enabled = true;
      m.LocalPath = creator.engine->LocalPath(m.Owner, m.Repo);
      EXPECT_TRUE(creator.store->CreateMirror(m).ok());
      out.push_back(m);
    }
    return out;
  }

  std::unique_ptr<fake::TestDatabase> db_;
  fake::TempDir sources_;
  fake::TempDir giteaRoot_;
  fake::FakeGitea gitea_;  // for the nodes that push; outlives them
  Recorder recorder_;      // outlives the nodes' runs
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Three nodes with their schedulers on 60 mirrors due every 5 s: every
// mirror runs once in each due period, never on two nodes at once, always
// on the same node (where its repository is), and the record names it.
TEST_F(NodesTest, SixtyMirrorsOnThreeNodesRunOncePerPeriodAndNeverTwoAtOnce) {
  constexpr int kMirrors = 60;
  constexpr int64_t kInterval = 5;
  for (int i = 0; i < 3; i++) addNode();
  const auto mirrors = createMirrors(kMirrors, kInterval);
  const auto begin = Clock::now();
  for (auto& n : nodes_) startScheduler(*n, 10);
  std::this_thread::sleep_for(16s);
  for (auto& n : nodes_) n->Stop();
  const auto end = Clock::now();

  std::map<int, int> perNode;
  auto runs = recorder_.ByMirror();
  ASSERT_EQ(runs.size(), static_cast<size_t>(kMirrors));
  for (const auto& m : mirrors) {
    SCOPED_TRACE("mirror " + std::to_string(m.ID));
    const auto& list = runs[m.ID];
    ASSERT_FALSE(list.empty());
    // Due at once (run within the first period), then every period: 3 or
    // 4 runs in 16 s.
    EXPECT_GE(list.size(), 3u);
    EXPECT_LE(list.size(), 4u);
    EXPECT_LT(secondsBetween(begin, list.front().run.start), kInterval);
    for (size_t i = 0; i < list.size(); i++) {
      const Span& s = list[i];
      EXPECT_EQ(s.node, list.front().node) << "run " << i << " on another node";
      if (s.run.outcome != RunReport::Outcome::kStopped || secondsBetween(s.run.end, end) > 1) {
        EXPECT_EQ(s.run.outcome, RunReport::Outcome::kSucceeded) << "run " << i;
      }
      if (i == 0) continue;
      const Span& prev = list[i - 1];
      EXPECT_LE(prev.run.end, s.run.start) << "runs " << i - 1 << " and " << i << " overlap";
      // Whole seconds of the stored form make a period 4 to 5 s long.
      const double gap = secondsBetween(prev.run.start, s.run.start);
      EXPECT_GE(gap, kInterval - 1.5) << "run " << i;
      EXPECT_LE(gap, kInterval + 2.0) << "run " << i;
    }
    EXPECT_LE(secondsBetween(list.back().run.start, end), kInterval + 2.0);
    perNode[list.front().node]++;

    TestNode& ran = *nodes_[list.front().node];
    auto stored = ran.store->GetMirror(m.ID);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->LastNode, ran.node->name());
    EXPECT_EQ(stored->LastError, "");
    EXPECT_EQ(stored->LocalPath, m.LocalPath) << "the stored path stays the creator's";
    for (size_t i = 0; i < nodes_.size(); i++) {
      const bool here = fs::exists(nodes_[i]->engine->LocalPathOf(m.LocalPath) + "/HEAD");
      EXPECT_EQ(here, static_cast<int>(i) == list.front().node) << "node " << i;
    }
    EXPECT_EQ(fake::Refs(ran.engine->LocalPathOf(m.LocalPath)), fake::Refs(m.SourceURL));
  }
  for (int i = 0; i < 3; i++) EXPECT_GE(perNode[i], 8) << "node " << i;
  EXPECT_EQ(db_->Query("SELECT count(*) FROM mirror_leases")->value_or(""), "0");
  EXPECT_EQ(db_->Query("SELECT count(*) FROM nodes")->value_or(""), "0");
}

// Requests through two other nodes while one node runs the mirror join one
// waiting run (forced, as one asked), which runs once the first is done; a
// request whose wait runs out records "sync_locked" as on one node.
TEST_F(NodesTest, SyncsRequestedThroughOtherNodesWaitForTheRunElsewhere) {
  fake::FakeGitea& gitea = gitea_;
  TestNode& a = addNode("", &gitea);
  TestNode& b = addNode();
  TestNode& c = addNode();
  const store::Mirror m = createMirrors(1, 3600).front();

  gitea.HangAPI(1500ms);
  std::thread first([&] { a.engine->Sync(core::Context::Background(), m); });
  for (int i = 0; i < 300 && gitea.APIRequests().empty(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(gitea.APIRequests().empty());
  EXPECT_TRUE(b.engine->Queue(m, false).ok());
  EXPECT_TRUE(c.engine->Queue(m, true).ok());
  EXPECT_TRUE(b.engine->Queue(m, false).ok());
  first.join();
  EXPECT_TRUE(b.engine->WaitQueued(core::Context::Background()));
  EXPECT_TRUE(c.engine->WaitQueued(core::Context::Background()));

  auto spans = recorder_.ByMirror()[m.ID];
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].node, 0);
  EXPECT_EQ(spans[1].node, 1) << "the node whose request came first";
  EXPECT_TRUE(spans[1].run.forced);
  EXPECT_LE(spans[0].run.end, spans[1].run.start);
  auto events = a.store->ListEvents(10);
  ASSERT_TRUE(events.ok());
  EXPECT_TRUE(events->empty());
  EXPECT_EQ(a.store->GetMirror(m.ID)->LastNode, "node1:8096");

  // A node whose wait is shorter than the run elsewhere.
  metrics::Registry registry;
  auto counted = metrics::ServiceMetrics::Create(registry);
  ASSERT_TRUE(counted.ok());
  TestNode& d = addNode("", nullptr, 400ms, counted->get());
  gitea.HangAPI(1500ms);
  const size_t before = gitea.APIRequests().size();
  std::thread again([&] { a.engine->Sync(core::Context::Background(), m); });
  for (int i = 0; i < 300 && gitea.APIRequests().size() == before; i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(d.engine->Queue(m, false).ok());
  EXPECT_TRUE(d.engine->WaitQueued(core::Context::Background()));
  again.join();
  events = a.store->ListEvents(10);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Kind, "sync_locked");
  EXPECT_EQ((*events)[0].Message,
            "another sync for this mirror is still running; skipping this round");
  EXPECT_EQ(recorder_.ByMirror()[m.ID].size(), 3u);
  EXPECT_EQ(db_->Query("SELECT count(*) FROM sync_requests")->value_or(""), "0");
  auto text = registry.Render();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(fake::SampleValue(*text, R"(ferncot_sync_runs_total{outcome="sync_locked"})"), 1);
  EXPECT_EQ(fake::SampleValue(*text, R"(ferncot_sync_runs_total{outcome="stopped"})").value_or(0),
            0);
  EXPECT_EQ((*counted)->syncWaiting().value(), 0);
  d.Stop();  // before its metrics go
}

// A stop while a requested run waits for the lease of another node ends
// it without a trace: no event, no request row left, one stopped run.
TEST_F(NodesTest, AStopEndsARequestedRunWaitingForTheLease) {
  metrics::Registry registry;
  auto counted = metrics::ServiceMetrics::Create(registry);
  ASSERT_TRUE(counted.ok());
  TestNode& a = addNode("", nullptr, 10s, counted->get());
  const store::Mirror m = createMirrors(1, 3600).front();
  ASSERT_TRUE(*a.store->TakeLease(m.ID, {"elsewhere", "e1"}, 60));
  ASSERT_TRUE(a.engine->Queue(m, false).ok());
  for (int i = 0; i < 300 && (*counted)->syncWaiting().value() == 0; i++) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ((*counted)->syncWaiting().value(), 1);
  a.engine->Stop();
  EXPECT_TRUE(a.engine->WaitQueued(core::Context::Background()));
  auto text = registry.Render();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(fake::SampleValue(*text, R"(ferncot_sync_runs_total{outcome="stopped"})"), 1);
  EXPECT_EQ((*counted)->syncWaiting().value(), 0);
  EXPECT_EQ(db_->Query("SELECT count(*) FROM sync_requests")->value_or(""), "0");
  EXPECT_EQ(db_->Query("SELECT count(*) FROM events")->value_or(""), "0");
  EXPECT_TRUE(recorder_.Spans().empty());
  a.Stop();  // before its metrics go
}

// What a run kept from being overwritten lies on the target too; a node
// that takes the mirror over brings it into its own repository before its
// mirror push, which would delete it on the target otherwise.
TEST_F(NodesTest, KeptHistoryOnTheTargetSurvivesTheMirrorsMoveToAnotherNode) {
  TestNode& a = addNode("", &gitea_);
  TestNode& b = addNode("", &gitea_);
  fake::SourceRepo src(sources_.Sub("team/moved"), "trunk");
  src.Branch("feature");
  for (const char* t : {"v1", "v2", "v3"}) src.Tag(t);  // so that the guard lets one branch go
  store::Mirror m;
  m.SourceURL = src.path();
  m.Owner = "team";
  m.Repo = m.Name = "moved";
  m.IntervalSeconds = 3600;
  m.Enabled = true;
  m.LocalPath = a.engine->LocalPath(m.Owner, m.Repo);
  ASSERT_TRUE(a.store->CreateMirror(m).ok());
  auto kept = [](const std::string& dir) {
    return fake::Git(dir, {"for-each-ref", "--format=%(refname)", "refs/ferncot/"});
  };

  a.engine->Sync(core::Context::Background(), m);
  src.DeleteBranch("feature");
  a.engine->Sync(core::Context::Background(), m);
  const std::string target = giteaRoot_.Sub("mirrors/moved.git");
  const std::string onTarget = kept(target);
  ASSERT_NE(onTarget.find("refs/ferncot/overwritten/"), std::string::npos) << onTarget;
  ASSERT_EQ(a.store->GetMirror(m.ID)->LastNode, "node0:8096");

  src.Commit("while it moves");
  b.engine->Sync(core::Context::Background(), m);
  auto stored = b.store->GetMirror(m.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->LastError, "");
  EXPECT_EQ(stored->LastNode, "node1:8096");
  EXPECT_EQ(kept(target), onTarget);
  EXPECT_EQ(kept(b.engine->LocalPathOf(m.LocalPath)), onTarget);
  EXPECT_EQ(fake::Refs(target), fake::Refs(src.path()));
}

// A node cut off from the database in the middle of its runs (its role may
// no longer log in and its connections are closed): its runs stop before
// their leases can expire, the others take its mirrors once its heartbeat
// is stale and its leases have expired, and no run of a mirror overlaps
// another. Back on the database, it rejoins.
TEST_F(NodesTest, ANodeCutOffFromTheDatabaseStopsItsRunsAndTheOthersTakeOver) {
  const std::string role = "cut_" + std::to_string(::getpid());
  ASSERT_TRUE(db_->Exec("CREATE ROLE " + role + " LOGIN SUPERUSER").ok());
  std::string uri = db_->setting();
  uri = uri.substr(0, uri.find("&user=")) + "&user=" + role;
  // The schema belongs to the test's own role, so that the other one can go.
  ASSERT_TRUE(store::Store::Open(db_->setting()).ok());

  fake::FakeGitea& gitea = gitea_;
  gitea.HangAPI(30s);  // the cut-off node's runs hang in their push
  TestNode& x = addNode(uri, &gitea);
  addNode();
  addNode();
  const auto mirrors = createMirrors(12, 3600);
  std::vector<int64_t> xs;
  for (const auto& m : mirrors) {
    if (Owner(m.ID, x.node->Live()) == x.node->name()) xs.push_back(m.ID);
  }
  ASSERT_FALSE(xs.empty());
  for (auto& n : nodes_) startScheduler(*n, 20);
  for (int i = 0; i < 500 && gitea.APIRequests().size() < xs.size(); i++) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(gitea.APIRequests().size(), xs.size());

  const auto cut = Clock::now();
  ASSERT_TRUE(db_->Exec("ALTER ROLE " + role + " NOLOGIN").ok());
  ASSERT_TRUE(db_->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" +
                        role + "'")
                  .ok());
  // Lease 3 s, live bound 2 s, ticks of 200 ms.
  auto taken = [&] {
    auto list = recorder_.ByMirror();
    for (int64_t id : xs) {
      bool byOther = false;
      for (const auto& s : list[id]) {
        byOther |= s.node != 0 && s.run.outcome == RunReport::Outcome::kSucceeded;
      }
      if (!byOther) return false;
    }
    return true;
  };
  while (!taken() && Clock::now() - cut < 15s) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(taken());
  EXPECT_LT(secondsBetween(cut, Clock::now()), 8.0);

  auto runs = recorder_.ByMirror();
  for (int64_t id : xs) {
    SCOPED_TRACE("mirror " + std::to_string(id));
    const auto& list = runs[id];
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0].node, 0);
    EXPECT_EQ(list[0].run.outcome, RunReport::Outcome::kStopped);
    EXPECT_LT(secondsBetween(cut, list[0].run.end), 3.0) << "stopped before its lease could end";
    for (size_t i = 1; i < list.size(); i++) EXPECT_LE(list[i - 1].run.end, list[i].run.start);
    auto stored = nodes_[1]->store->GetMirror(id);
    ASSERT_TRUE(stored.ok());
    EXPECT_NE(stored->LastNode, x.node->name());
    EXPECT_EQ(stored->LastError, "");
  }

  // Back on the database, it beats again and owns a share once more.
  ASSERT_TRUE(db_->Exec("ALTER ROLE " + role + " LOGIN").ok());
  auto rejoined = [&] { return nodes_[1]->node->Live().size() == 3; };
  while (!rejoined() && Clock::now() - cut < 30s) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rejoined());
  for (auto& n : nodes_) n->Stop();
  nodes_.clear();
  EXPECT_TRUE(db_->Exec("DROP ROLE " + role).ok());
}

}  // namespace
}  // namespace mirror
