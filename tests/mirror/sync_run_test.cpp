// A sync run built directly from its parts, without an engine.
#include "mirror/sync_run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hung_source.h"
#include "mirror/repo.h"
#include "store/store.h"
#include "support/git_fixtures.h"

namespace mirror {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SyncRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(dir_.Sub("ferncot.db"));
    ASSERT_TRUE(st.ok()) << st.status().message();
    store_ = std::move(st).value();
    setup_.store = store_.get();
    setup_.repos = &repos_;
    setup_.runLimit = 20s;
  }

  // A mirror of source as the scheduler hands it over: due since `due`,
  // its stored next run time already moved forward.
  store::Mirror handedOver(const std::string& source, core::Time due,
                           const std::string& repo = "hello") {
    store::Mirror m;
    m.SourceURL = source;
    m.Owner = "octo";
    m.Repo = m.Name = repo;
    m.IntervalSeconds = 3600;
    m.Enabled = true;
    m.LocalPath = dir_.Sub("data/mirrors/octo/" + repo + ".git");
    EXPECT_TRUE(store_->CreateMirror(m).ok());
    EXPECT_TRUE(store_->SetNextRun(m.ID, core::Now().AddSeconds(m.IntervalSeconds)).ok());
    m.NextRunAt = due;
    return m;
  }

  store::Mirror reload(int64_t id) { return *store_->GetMirror(id); }

  std::vector<std::string> kinds(int64_t id) {
    auto list = store_->ListEvents(100);
    EXPECT_TRUE(list.ok());
    std::vector<std::string> out;
    for (const auto& e : *list) {
      if (e.MirrorID == id) out.push_back(e.Kind);
    }
    return out;
  }

  fake::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  Repositories repos_{RepoOptions{"", nullptr, GitOptions{"", 500ms}, 10ms}};
  SyncSetup setup_;
};

TEST_F(SyncRunTest, SucceedsWithTheStoreAndTheRepositoriesAlone) {
  fake::SourceRepo src(dir_.Sub("src"));
  src.Tag("v1");
  store::Mirror m = handedOver(src.path(), core::Now());
  EXPECT_EQ(SyncRun(setup_, m, false).Run(core::Context::Background()),
            SyncRun::Outcome::kSucceeded);
  store::Mirror got = reload(m.ID);
  EXPECT_EQ(got.LastRefCount, 2);
  EXPECT_TRUE(got.LastOKAt.has_value());
  EXPECT_FALSE(got.LastPushAt.has_value());
  EXPECT_EQ(fake::Refs(m.LocalPath), fake::Refs(src.path()));
}

// A source that never answers: the run hangs in its fetch until something
// ends it. Ended by its caller (the service stopping), it records nothing
// and leaves the mirror due; ended by its own time limit, it fails. The
// caller ends the run once git's request has reached the source, so the
// stop always falls into the fetch, however slowly git starts.
TEST_F(SyncRunTest, ACallerThatEndsStopsTheRunWithoutAFailure) {
  testing::HungSource hung;
  const core::Time past = core::Now().AddSeconds(-100);
  const core::Time future = core::Now().AddSeconds(1800);
  enum class End { kAtTheSource, kBeforeTheRun };
  struct Case {
    std::string name;
    core::Time handedDue;
    End end;
  };
  const Case cases[] = {
      {"scheduled run, stopped mid-fetch", past, End::kAtTheSource},
      {"asked-for run, stopped mid-fetch", future, End::kAtTheSource},
      {"stopped before it began", past, End::kBeforeTheRun},
  };
  int n = 0;
  auto handOver = [&](core::Time due) {
    const std::string repo = "r" + std::to_string(n++);
    return handedOver(hung.URL(repo), due, repo);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Mirror m = handOver(c.handedDue);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    if (c.end == End::kBeforeTheRun) {
      hung.Expect();
      cancel();
    } else {
      hung.Expect([&cancel] { cancel(); });
    }
    const core::Time before = core::Now();
    EXPECT_EQ(SyncRun(setup_, m, false).Run(ctx), SyncRun::Outcome::kStopped);
    const auto end = std::chrono::steady_clock::now();
    const auto reached = hung.ReachedAt();
    hung.Expect();  // the action goes before the Canceler it holds
    EXPECT_EQ(reached.has_value(), c.end == End::kAtTheSource);
    // The fetch's git is killed at once, not left to its own time-outs.
    if (reached) {
      EXPECT_LT(end - *reached, 5s);
    }
    store::Mirror got = reload(m.ID);
    ASSERT_TRUE(got.NextRunAt.has_value());
    EXPECT_TRUE(kinds(m.ID).empty());
    EXPECT_EQ(got.LastError, "");
    EXPECT_FALSE(got.LastFetchAt.has_value());
    // Due again: back at its handed-over time, or now when that lay ahead.
    if (c.handedDue < before) {
      EXPECT_EQ(got.NextRunAt->sec, c.handedDue.sec);
    } else {
      EXPECT_GE(got.NextRunAt->sec, before.sec);
      EXPECT_LE(got.NextRunAt->sec, core::Now().sec);
    }
    EXPECT_EQ(fs::exists(m.LocalPath), c.end != End::kBeforeTheRun);
  }

  // The run's own limit, passing while git waits on the source, kills git
  // and fails the run. A limit that passed before git even reached the
  // source (a slow machine) proves nothing about that: the run is repeated
  // on a fresh mirror with twice the limit.
  SCOPED_TRACE("run limit passed");
  for (std::chrono::milliseconds limit = 300ms;; limit *= 2) {
    ASSERT_LE(limit, 40s) << "git never reached the source within the run's limit";
    hung.Expect();
    store::Mirror m = handOver(past);
    setup_.runLimit = limit;
    const core::Time before = core::Now();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SyncRun(setup_, m, false).Run(core::Context::Background()),
              SyncRun::Outcome::kFailed);
    const auto end = std::chrono::steady_clock::now();
    if (!hung.ReachedBefore(start + limit)) continue;
    EXPECT_LT(end - (start + limit), 5s);
    store::Mirror got = reload(m.ID);
    EXPECT_EQ(kinds(m.ID), std::vector<std::string>{"fetch_failed"});
    EXPECT_EQ(got.LastError, "git: signal: killed");
    ASSERT_TRUE(got.NextRunAt.has_value());
    EXPECT_GE(got.NextRunAt->sec, before.sec + 3600);
    break;
  }
}

}  // namespace
}  // namespace mirror
