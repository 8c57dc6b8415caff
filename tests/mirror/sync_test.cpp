/*
 * Drives the sync engine against local git repositories, a fake Gitea and, where needed, a fake
 * GitHub or a server that never answers. A test builds an Engine from options(), registers a
 * mirror with create() and runs it through Sync, ForceSync or Queue. It then reads the outcome
 * back from the store, from the refs that reached Gitea, from the log or from the metrics. Mirrors
 * are held as local copies, so a test can alter one for a single run, but must reload it to see
 * what the run recorded. Tests of overlapping runs first wait for a request from the first run,
 * because only then is its lock known to be held.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "github/client.h"
#include "hung_source.h"
#include "metrics/registry.h"
#include "metrics/service.h"
#include "mirror/engine.h"
#include "mirror/git.h"
#include "support/fake_github.h"
#include "support/git_backend.h"
#include "support/git_fixtures.h"
#include "support/scrape.h"
#include "sync_fixture.h"

namespace mirror {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace mirror::testing;

TEST_F(SyncTest, SuccessfulRunMirrorsIntoGiteaAndRecordsTheOutcome) {
  src_.Branch("feature");
  src_.Tag("v1");
  Engine e(options());
  store::Mirror m = create(e, src_.path(), "hello");
  m.ReleasesBackup = true;  // a setting of the caller's copy; never written back
  const core::Time before = core::Now();
  e.Sync(bg, m);

  store::Mirror got = reload(m.ID);
  EXPECT_EQ(got.LastError, "");
  EXPECT_EQ(got.LastRefCount, 3);
  // The optional times are dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(got.LastFetchAt && got.LastPushAt && got.LastOKAt && got.NextRunAt);
  EXPECT_GE(got.LastOKAt->sec, before.sec);
  // One time stamp serves the whole run: fetch, push and success carry the same value, and the
  // next run is counted from it, 3600 seconds on.
  EXPECT_EQ(*got.LastPushAt, *got.LastOKAt);
  EXPECT_EQ(*got.LastFetchAt, *got.LastOKAt);
  EXPECT_EQ(got.NextRunAt->sec, got.LastOKAt->sec + 3600);
  EXPECT_FALSE(got.ReleasesBackup);
  EXPECT_TRUE(events(m.ID).empty());

  EXPECT_EQ(fake::Refs(giteaRepo("hello")), fake::Refs(src_.path()));
  // init chose another branch than the source's "trunk"; HEAD was pointed
  // at the real one, so Gitea's default branch exists.
  ASSERT_TRUE(gitea_.Repo("mirrors", "hello").has_value());
  EXPECT_EQ(gitea_.Repo("mirrors", "hello")->defaultBranch, "trunk");
}

// options(false) leaves Gitea out. The fetch alone then makes a successful run: LastOKAt is set
// and the one ref counted, while LastPushAt stays empty and Gitea's API is never called.
TEST_F(SyncTest, WithoutGiteaNothingIsPushed) {
  Engine e(options(false));
  store::Mirror m = create(e, src_.path(), "hello");
  e.Sync(bg, m);
  store::Mirror got = reload(m.ID);
  EXPECT_EQ(got.LastError, "");
  EXPECT_TRUE(got.LastFetchAt && got.LastOKAt);
  EXPECT_FALSE(got.LastPushAt.has_value());
  EXPECT_EQ(got.LastRefCount, 1);
  EXPECT_TRUE(gitea_.APIRequests().empty());
}

// The guard compares the refs now in the source with the count of the last run. With 10 before, 7
// still pass and 6 are refused; a last count of 0 gives nothing to compare with, and a forced run
// skips the refusal.
TEST_F(SyncTest, ShrinkGuard) {
  struct Case {
    std::string name;
    int64_t last;
    int refs;  // in the source: main plus branches
    bool force;
    std::string wantError;
  };
  const Case cases[] = {
      {"seventy percent", 10, 7, false, ""},
      {"below seventy percent", 10, 6, false, "refs dropped from 10 to 6, refusing to push"},
      {"one to none", 1, 0, false, "refs dropped from 1 to 0, refusing to push"},
      {"never counted", 0, 1, false, ""},
      {"forced", 10, 6, true, ""},
  };
  Engine e(options());
  for (const auto& c : cases) {
    // The distance from the start of the array is the case's index, giving guard-0, guard-1 and so
    // on. It works only because c is a reference into cases, not a copy.
    const std::string repo = "guard-" + std::to_string(&c - cases);
    const std::string path = dir_.Sub(repo);
    if (c.refs == 0) {
      // A bare "git init" has no commit and so no refs, which is the only way to get a count of 0.
      fake::Git("", {"init", "-q", path});
    } else {
      fake::SourceRepo s(path);
      // A new SourceRepo already has one branch, so the loop starts at 1: for refs = 7 it adds b1
      // to b6.
      for (int i = 1; i < c.refs; i++) s.Branch("b" + std::to_string(i));
    }
    store::Mirror m = create(e, path, repo);
    // Set on the local copy only, so the run has to judge by the mirror it is handed and not by
    // the stored row.
    m.LastRefCount = c.last;
    c.force ? e.ForceSync(bg, m) : e.Sync(bg, m);

    store::Mirror got = reload(m.ID);
    EXPECT_EQ(got.LastError, c.wantError) << c.name;
    if (c.wantError.empty()) {
      EXPECT_EQ(got.LastRefCount, c.refs) << c.name;
      EXPECT_TRUE(gitea_.HasRepo("mirrors", repo)) << c.name;
      EXPECT_TRUE(events(m.ID).empty()) << c.name;
    } else {
      // A refused run keeps the old count. Were 6 stored after a drop from 10, the next run would
      // compare 6 with 6 and push the shrunken repository.
      EXPECT_EQ(got.LastRefCount, c.last) << c.name;
      EXPECT_FALSE(got.LastOKAt.has_value()) << c.name;
      EXPECT_FALSE(gitea_.HasRepo("mirrors", repo)) << c.name;
      EXPECT_EQ(events(m.ID), (std::vector<Ev>{{"error", "guard_ref_shrink", c.wantError}}))
          << c.name;
    }
  }
}

// Every source path here is missing, so no fetch can succeed. What differs is the event kind: a
// github.com mirror is looked up on GitHub, and only a repository unknown there becomes
// upstream_deleted. For another host GitHub is not asked, even though the repository is named
// "gone" there too.
TEST_F(SyncTest, FailureKinds) {
  fake::FakeGitHub github("gh-tok");
  fake::GitHubRepo alive;
  alive.owner = "octo";
  alive.name = "alive";
  github.AddRepo(alive);
  auto gh = github::Client::New(github.URL(), "");
  fs::create_directories(dir_.Sub("blocked"));
  // A regular file stands where the mirror's parent directory would be, so the local repository
  // cannot be created.
  std::ofstream(dir_.Sub("blocked/file")) << "a file where a directory must go";
  struct Case {
    std::string name, repo, host, localPath, kind;
    bool asksGitHub;
  };
  const Case cases[] = {
      {"gone from GitHub", "gone", "github.com", "", "upstream_deleted", true},
      {"still on GitHub", "alive", "github.com", "", "fetch_failed", true},
      {"another host", "gone", "example.org", "", "fetch_failed", false},
      {"set-up failed", "setup", "", dir_.Sub("blocked/file/x.git"), "fetch_failed", false},
  };
  EngineOptions o = options();
  // The engine gets a bare pointer. The client is declared before the engine and is therefore
  // destroyed after it.
  o.github = gh.get();
  Engine e(o);
  for (const auto& c : cases) {
    // Drops the requests of the case before, so that the check at the end of the loop sees this
    // case's lookups alone.
    github.server().ClearRequests();
    store::Mirror m = create(e, dir_.Sub("missing-" + c.name), c.repo, c.host);
    if (!c.localPath.empty()) m.LocalPath = c.localPath;
    e.Sync(bg, m);
    store::Mirror got = reload(m.ID);
    auto evs = events(m.ID);
    ASSERT_EQ(evs.size(), 1u) << c.name;
    EXPECT_EQ(evs[0].kind, c.kind) << c.name;
    EXPECT_EQ(evs[0].level, "error");
    EXPECT_EQ(evs[0].message, got.LastError) << c.name;
    // rfind with position 0 matches only at the start, so this checks that the error begins with
    // "git: ".
    EXPECT_EQ(got.LastError.rfind("git: ", 0), 0u) << c.name << ": " << got.LastError;
    EXPECT_FALSE(got.LastOKAt.has_value());
    ASSERT_TRUE(got.NextRunAt.has_value());
    // A failed run is not retried early but waits out the interval of 3600 seconds; ten seconds
    // are allowed for time passing between the run and this check.
    EXPECT_GE(got.NextRunAt->sec, core::Now().sec + 3590) << c.name;
    EXPECT_EQ(!github.Requests().empty(), c.asksGitHub) << c.name;
  }
}

// The source does not exist for the first run and is created before the second. Each later run
// gets the reloaded mirror and with it the error stored before: the second run finds one and
// reports the recovery, the third finds none and adds no event.
TEST_F(SyncTest, RecoveredOnceAfterAFailure) {
  Engine e(options());
  const std::string later = dir_.Sub("later");
  store::Mirror m = create(e, later, "hello");
  e.Sync(bg, m);
  ASSERT_NE(reload(m.ID).LastError, "");

  fake::SourceRepo s(later);
  e.Sync(bg, reload(m.ID));
  e.Sync(bg, reload(m.ID));
  auto evs = events(m.ID);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].kind, "fetch_failed");
  EXPECT_EQ(evs[1], (Ev{"info", "recovered", "mirror sync recovered"}));
  EXPECT_EQ(reload(m.ID).LastError, "");
}

// The source path holds the GitHub token as it is and the Gitea token in query-escaped form, so
// git's message repeats both. Each has to become *** in the stored error, in the event and in the
// log line.
TEST_F(SyncTest, ErrorsAreRedactedEverywhere) {
  const std::string ghToken = "gh/p@ss:w rd+1";
  gitea::Client secretGitea(gitea_.URL(), "bot", "te@/:a t", gitea_.org());
  EngineOptions o = options();
  o.githubToken = ghToken;
  o.gitea = &secretGitea;
  Engine e(o);
  // A source text that git quotes back in its error.
  const std::string source =
      dir_.Sub("no/" + ghToken + "/" + gitea::QueryEscape(secretGitea.token()) + "/r");
  std::vector<std::string> logLines;
  std::mutex mu;
  core::SetLogSink([&](std::string_view l) {
    // Keeps logLines consistent should more than one thread log.
    std::lock_guard lk(mu);
    logLines.emplace_back(l);
  });
  store::Mirror m = create(e, source, "hello");
  e.Sync(bg, m);
  // The sink refers to the local variables above, so it has to be removed before they go out of
  // scope.
  core::SetLogSink(nullptr);

  const std::string err = reload(m.ID).LastError;
  EXPECT_NE(err.find("no/***/***/r"), std::string::npos) << err;
  EXPECT_EQ(events(m.ID)[0].message, err);
  std::string logged;
  for (auto& l : logLines) logged += l;
  EXPECT_NE(logged.find("ferncot: mirror octo/hello fetch_failed: " + err), std::string::npos)
      << logged;
  for (const std::string& secret : {ghToken, gitea::QueryEscape(secretGitea.token())}) {
    EXPECT_EQ(err.find(secret), std::string::npos);
    EXPECT_EQ(logged.find(secret), std::string::npos);
  }
}

// git quotes the URL it was given; a token with reserved characters stands
// in a push URL in its escaped user-information form.
TEST_F(SyncTest, EscapedTokenInAnEchoedURLIsRedacted) {
  gitea::Client secretGitea(gitea_.URL(), "bot", "te@/:a t", gitea_.org());
  EngineOptions o = options();
  o.githubToken = "gh:p@ss/w rd";
  o.gitea = &secretGitea;
  Engine e(o);
  // Both tokens stand here percent-encoded: "te@/:a t" becomes te%40%2F%3Aa%20t. Only the password
  // part may be replaced; the user names bot and x-access-token stay readable.
  const std::string source =
      dir_.Sub("bot:te%40%2F%3Aa%20t@host/x-access-token:gh%3Ap%40ss%2Fw%20rd@host/r");
  store::Mirror m = create(e, source, "hello");
  e.Sync(bg, m);
  const std::string err = reload(m.ID).LastError;
  EXPECT_NE(err.find("bot:***@host/x-access-token:***@host/r"), std::string::npos) << err;
  EXPECT_EQ(err.find("%40"), std::string::npos) << err;
  EXPECT_EQ(events(m.ID), (std::vector<Ev>{{"error", "fetch_failed", err}}));
}

// The run's limit passing while git waits on a source that never answers.
// A limit that passed before git reached the source (a slow machine) proves
// nothing about that: the run is repeated on a fresh mirror with twice the
// limit.
TEST_F(SyncTest, RunLimitKillsAHungFetch) {
  HungSource hung;
  // The limits tried run from 500 ms by doubling up to 32 s; the next, 64 s, exceeds the bound and
  // fails the test.
  for (std::chrono::milliseconds limit = 500ms;; limit *= 2) {
    ASSERT_LE(limit, 40s) << "git never reached the source within the run's limit";
    EngineOptions o = options();
    o.runLimit = limit;
    Engine e(o);
    // The limit in the name, as in hello500 and hello1000, keeps the mirrors of repeated rounds
    // apart.
    const std::string repo = "hello" + std::to_string(limit.count());
    store::Mirror m = create(e, hung.URL(repo), repo);
    hung.Expect();
    // Taken before the run starts its own clock, so start + limit is never later than the run's
    // real deadline. A request seen before that moment surely arrived while the run was still
    // allowed to go on.
    auto start = std::chrono::steady_clock::now();
    e.Sync(bg, m);
    auto end = std::chrono::steady_clock::now();
    if (!hung.ReachedBefore(start + limit)) continue;
    EXPECT_LT(end - (start + limit), 5s);
    EXPECT_EQ(events(m.ID), (std::vector<Ev>{{"error", "fetch_failed", "git: signal: killed"}}));
    break;
  }
}

// Stop ends the runs of every origin at once (one asked for through Queue,
// one a caller runs with a context that never ends); neither records a
// failure, both mirrors are due again, and later runs start nothing.
TEST_F(SyncTest, StopEndsEveryRunAndLeavesItsMirrorDue) {
  fake::FakeHttpServer hung(
      [&](const fake::FakeRequest&, fake::FakeResponse&) { hung.WaitForStop(60s); });
  Engine e(options());
  store::Mirror queued = create(e, hung.URL() + "/o/queued.git", "queued");
  store::Mirror called = create(e, hung.URL() + "/o/called.git", "called");
  // As the scheduler hands a mirror over: its stored next run moved ahead.
  ASSERT_TRUE(store_->SetNextRun(called.ID, core::Now().AddSeconds(3600)).ok());
  ASSERT_TRUE(e.Queue(queued, false).ok());
  std::thread caller([&] { e.Sync(bg, called); });
  // Both fetches have to be at the server before the stop; otherwise it might catch a run that has
  // not begun to fetch.
  ASSERT_TRUE(eventually([&] { return hung.Requests().size() >= 2; }));

  auto start = std::chrono::steady_clock::now();
  e.Stop();
  auto [ctx, cancel] = core::Context::WithTimeout(bg, 5s);
  EXPECT_TRUE(e.Wait(ctx));
  // The server would hold its requests for up to 60 s, so ending within 3 s shows that the fetches
  // were cut short and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  caller.join();
  for (int64_t id : {queued.ID, called.ID}) {
    store::Mirror got = reload(id);
    EXPECT_TRUE(events(id).empty()) << id;
    EXPECT_EQ(got.LastError, "") << id;
    ASSERT_TRUE(got.NextRunAt.has_value());
    // For the called mirror this means its next run was moved back from an hour ahead.
    EXPECT_LE(got.NextRunAt->sec, core::Now().sec) << id;
  }

  // After Stop a request is still accepted without an error, but neither it nor a direct Sync may
  // reach the source.
  hung.ClearRequests();
  ASSERT_TRUE(e.Queue(queued, true).ok());
  EXPECT_TRUE(e.WaitQueued(ctx));
  e.Sync(bg, called);
  EXPECT_TRUE(hung.Requests().empty());
  EXPECT_TRUE(events(called.ID).empty());
}

TEST_F(SyncTest, StaleLocksFromAnUncleanStopDoNotBlockTheNextRun) {
  Engine e(options());
  store::Mirror m = create(e, src_.path(), "hello");
  e.Sync(bg, m);
  // The new commit gives the second run a ref to update. git refuses to write a ref or file whose
  // .lock exists, so the locks left below would make that run fail unless they are cleared first.
  src_.Commit("more");
  for (const char* f : {"refs/heads/trunk.lock", "packed-refs.lock", "config.lock", "HEAD.lock"}) {
    std::ofstream(m.LocalPath + "/" + f) << "left behind";
  }
  e.Sync(bg, reload(m.ID));
  EXPECT_EQ(reload(m.ID).LastError, "");
  EXPECT_EQ(fake::Refs(giteaRepo("hello")), fake::Refs(src_.path()));
}

// The engine's series: every run it was asked for ends with one outcome;
// the duration only of runs that got to an end of their own.
class SyncMetricsTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    auto m = metrics::ServiceMetrics::Create(registry_);
    ASSERT_TRUE(m.ok()) << m.status().message();
    metrics_ = std::move(m).value();
  }
  // Hides the base fixture's options() rather than overriding it, so engines built in these tests
  // report to metrics_.
  EngineOptions options() {
    EngineOptions o = SyncTest::options();
    o.metrics = metrics_.get();
    return o;
  }
  // The value of a series now; -1 when it is not rendered.
  double value(const std::string& series) {
    auto text = registry_.Render();
    EXPECT_TRUE(text.ok());
    return fake::SampleValue(text.ok() ? *text : "", series).value_or(-1);
  }
  double runs(const std::string& outcome) {
    return value("ferncot_sync_runs_total{outcome=\"" + outcome + "\"}");
  }
  double waiting() { return metrics_->syncWaiting().value(); }
  double inProgress() { return metrics_->syncInProgress().value(); }

  // Declared before metrics_, which is created on it, so that the registry is destroyed last.
  metrics::Registry registry_;
  std::unique_ptr<metrics::ServiceMetrics> metrics_;
};

// Four runs with four outcomes: one succeeds, one has no source, one is stopped while it hangs and
// one gives up on the lock. Only the first two reach an end of their own, hence a duration count
// of 2.
TEST_F(SyncMetricsTest, EveryRunEndsWithOneOutcome) {
  fake::FakeHttpServer hung(
      [&](const fake::FakeRequest&, fake::FakeResponse&) { hung.WaitForStop(60s); });
  EngineOptions o = options();
  o.lockWait = 100ms;
  Engine e(o);
  e.Sync(bg, create(e, src_.path(), "hello"));
  e.Sync(bg, create(e, dir_.Sub("missing"), "missing"));
  store::Mirror held = create(e, hung.URL() + "/o/r.git", "held");
  std::thread first([&] { e.Sync(bg, held); });
  // The first run must hold the lock by now; otherwise the call below could take it and hang in
  // the fetch itself.
  ASSERT_TRUE(eventually([&] { return !hung.Requests().empty(); }));
  e.Sync(bg, held);  // gives up after the lock wait
  e.Stop();
  first.join();

  EXPECT_EQ(runs("ok"), 1);
  EXPECT_EQ(runs("fetch_failed"), 1);
  EXPECT_EQ(runs("sync_locked"), 1);
  EXPECT_EQ(runs("stopped"), 1);
  EXPECT_EQ(value("ferncot_sync_duration_seconds_count"), 2);
  EXPECT_GT(value("ferncot_sync_duration_seconds_sum"), 0);
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(inProgress(), 0);
}

// A run holding its mirror's lock is in progress; a queued request and a
// caller behind it are waiting, until the stop ends all three.
TEST_F(SyncMetricsTest, RunsWaitingForTheLockAndHoldingIt) {
  fake::FakeHttpServer hung(
      [&](const fake::FakeRequest&, fake::FakeResponse&) { hung.WaitForStop(60s); });
  Engine e(options());
  store::Mirror m = create(e, hung.URL() + "/o/r.git", "held");
  std::thread first([&] { e.Sync(bg, m); });
  ASSERT_TRUE(eventually([&] { return !hung.Requests().empty(); }));
  EXPECT_EQ(inProgress(), 1);
  EXPECT_EQ(waiting(), 0);
  ASSERT_TRUE(e.Queue(m, false).ok());
  ASSERT_TRUE(e.Queue(m, true).ok());  // merged into the one waiting
  std::thread second([&] { e.Sync(bg, m); });
  // Three requests were made but two are waiting: the queued pair counts once, the second caller
  // once.
  EXPECT_TRUE(eventually([&] { return waiting() == 2; })) << waiting();
  EXPECT_EQ(inProgress(), 1);

  e.Stop();
  first.join();
  second.join();
  // The queued run has no thread the test could join, so the engine is waited for before the
  // counters are read.
  auto [ctx, cancel] = core::Context::WithTimeout(bg, 5s);
  ASSERT_TRUE(e.Wait(ctx));
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(inProgress(), 0);
  EXPECT_EQ(runs("stopped"), 3);
  // 0 means that the series is rendered without an observation; a missing series would read as -1.
  EXPECT_EQ(value("ferncot_sync_duration_seconds_count"), 0);
}

// Runs that overlap: gitea's API answers slowly, so the first run holds the
// lock while the second arrives.
class LockTest : public SyncTest {
 protected:
  // Returns once the first run has called Gitea's API and so holds the lock. Old requests are
  // cleared first, or the wait could end on one of them. The mirror is copied into the thread, the
  // engine only referred to, so the run has to be joined before the engine goes.
  void startFirst(Engine& e, const store::Mirror& m) {
    gitea_.HangAPI(250ms);
    gitea_.server().ClearRequests();
    first_ = std::thread([&e, m] { e.Sync(bg, m); });
    ASSERT_TRUE(eventually([&] { return !gitea_.APIRequests().empty(); }));
  }
  void TearDown() override {
    if (first_.joinable()) first_.join();
  }
  std::thread first_;
};

TEST_F(LockTest, SecondRunWaitsForTheFirst) {
  Engine e(options());
  store::Mirror m = create(e, src_.path(), "hello");
  startFirst(e, m);
  src_.Commit("while the first runs");
  e.Sync(bg, m);
  first_.join();
  EXPECT_TRUE(events(m.ID).empty());
  EXPECT_EQ(fake::Refs(giteaRepo("hello")), fake::Refs(src_.path()));
}

TEST_F(LockTest, SecondRunGivesUpAfterTheLockWait) {
  EngineOptions o = options();
  // Shorter than the 250 ms each API answer is delayed, so the wait runs out while the first run
  // still holds the lock.
  o.lockWait = 100ms;
  Engine e(o);
  store::Mirror m = create(e, src_.path(), "hello");
  startFirst(e, m);
  e.Sync(bg, m);
  EXPECT_EQ(
      events(m.ID),
      (std::vector<Ev>{{"error", "sync_locked",
                        "another sync for this mirror is still running; skipping this round"}}));
  first_.join();
  EXPECT_EQ(events(m.ID).size(), 1u);
}

TEST_F(LockTest, CallerGoneWhileWaitingLeavesNoTrace) {
  Engine e(options());
  store::Mirror m = create(e, src_.path(), "hello");
  startFirst(e, m);
  auto [ctx, cancel] = core::Context::WithTimeout(bg, 100ms);
  auto start = std::chrono::steady_clock::now();
  store::Mirror second = m;
  // A marker: were the waiting caller's copy written back, this text would turn up in the stored
  // row.
  second.LastError = "from the second caller";
  e.Sync(ctx, second);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  first_.join();
  EXPECT_TRUE(events(m.ID).empty());
  EXPECT_EQ(reload(m.ID).LastError, "");
}

// A run starts with a copy of the mirror taken before the edit. If it stored the whole row at its
// end, the old settings would come back, so both a successful and a failing run are checked to
// leave them alone.
TEST_F(LockTest, SettingsChangedDuringARunSurviveIt) {
  for (bool failing : {false, true}) {
    Engine e(options());
    store::Mirror m =
        create(e, src_.path() + (failing ? "/." : ""), failing ? "failing" : "passing");
    // An error from Gitea's API makes this round fail, although its source is readable.
    if (failing) gitea_.ForceStatus(fake::FakeGitea::Route::kGet, 500, "", 1);
    startFirst(e, m);
    store::Mirror edit = m;
    edit.Enabled = false;
    edit.IntervalSeconds = 7;
    edit.ReleasesBackup = true;
    ASSERT_TRUE(store_->UpdateMirror(edit, store::MirrorColumns::kSettings).ok());
    // Also needed for the next round: assigning to a std::thread that is still joinable ends the
    // program.
    first_.join();
    store::Mirror got = reload(m.ID);
    EXPECT_FALSE(got.Enabled) << failing;
    EXPECT_EQ(got.IntervalSeconds, 7) << failing;
    EXPECT_TRUE(got.ReleasesBackup) << failing;
    EXPECT_EQ(got.LastError.empty(), !failing) << got.LastError;
  }
}

TEST_F(LockTest, QueuedRequestsMergeIntoTheOneWaiting) {
  Engine e(options());
  store::Mirror m = create(e, src_.path(), "hello");
  startFirst(e, m);
  // Unforced, the guard would refuse these runs (10 refs before, 1 now);
  // the forced request merged in makes the waiting run push.
  store::Mirror stale = m;
  stale.LastRefCount = 10;
  ASSERT_TRUE(e.Queue(stale, false).ok());
  ASSERT_TRUE(e.Queue(stale, true).ok());
  // An unforced request coming after the forced one must not take the force away again.
  ASSERT_TRUE(e.Queue(stale, false).ok());
  auto [ctx, cancel] = core::Context::WithTimeout(bg, 10s);
  ASSERT_TRUE(e.WaitQueued(ctx));
  first_.join();
  EXPECT_TRUE(events(m.ID).empty());
  // One GET per run: the first and the single merged one.
  int gets = 0;
  for (const auto& r : gitea_.APIRequests()) gets += r.method == "GET";
  // Without merging, the three queued requests would make four GETs together with the first run.
  EXPECT_EQ(gets, 2);
  EXPECT_EQ(reload(m.ID).LastRefCount, 1);
}

}  // namespace
}  // namespace mirror
