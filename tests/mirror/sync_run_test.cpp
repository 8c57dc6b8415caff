// A sync run built directly from its parts, without an engine.
#include "mirror/sync_run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mirror/repo.h"
#include "store/store.h"
#include "support/fake_http.h"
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
// and leaves the mirror due; ended by its own time limit, it fails.
TEST_F(SyncRunTest, ACallerThatEndsStopsTheRunWithoutAFailure) {
  fake::FakeHttpServer hung(
      [&](const fake::FakeRequest&, fake::FakeResponse&) { hung.WaitForStop(60s); });
  const core::Time past = core::Now().AddSeconds(-100);
  const core::Time future = core::Now().AddSeconds(1800);
  struct Case {
    std::string name;
    core::Time handedDue;
    std::chrono::milliseconds callerLimit;  // 0: ended before the run
    std::chrono::milliseconds runLimit;
    SyncRun::Outcome want;
  };
  const Case cases[] = {
      {"scheduled run, stopped mid-fetch", past, 300ms, 20s, SyncRun::Outcome::kStopped},
      {"asked-for run, stopped mid-fetch", future, 300ms, 20s, SyncRun::Outcome::kStopped},
      {"stopped before it began", past, 0ms, 20s, SyncRun::Outcome::kStopped},
      {"run limit passed", past, 20s, 300ms, SyncRun::Outcome::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hung.ClearRequests();
    const std::string repo = "r" + std::to_string(&c - cases);
    store::Mirror m = handedOver(hung.URL() + "/o/" + repo + ".git", c.handedDue, repo);
    setup_.runLimit = c.runLimit;
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), c.callerLimit);
    const core::Time before = core::Now();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SyncRun(setup_, m, false).Run(ctx), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    store::Mirror got = reload(m.ID);
    ASSERT_TRUE(got.NextRunAt.has_value());
    if (c.want == SyncRun::Outcome::kFailed) {
      EXPECT_EQ(kinds(m.ID), std::vector<std::string>{"fetch_failed"});
      EXPECT_EQ(got.LastError, "git: signal: killed");
      EXPECT_GE(got.NextRunAt->sec, before.sec + 3600);
      continue;
    }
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
    EXPECT_EQ(hung.Requests().empty(), c.callerLimit == 0ms);
    EXPECT_EQ(fs::exists(m.LocalPath), c.callerLimit != 0ms);
  }
}

}  // namespace
}  // namespace mirror
