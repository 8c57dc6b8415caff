// Fork mirroring in the sync run: the fork found or made, the upstream
// merge, the mirror push into the fork (real git against the fake's git
// HTTP), and what a failure leaves undone.
#include "mirror/fork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "mirror/github_run.h"
#include "mirror/sync_run.h"

namespace mirror {
namespace {

using namespace std::chrono_literals;

// The branch asked for in the one merge-upstream request of the fork.
std::string mergedBranch(const std::vector<fake::FakeRequest>& merges) {
  if (merges.size() != 1) return "<" + std::to_string(merges.size()) + " requests>";
  auto body = nlohmann::json::parse(merges[0].body, nullptr, false);
  return body.value("branch", "<none>");
}

class ForkTest : public GitHubRunTest {};

TEST_F(ForkTest, ExistingForkIsMirroredAndRecorded) {
  addRepos("hello");
  src_.Branch("feature");
  src_.Tag("v1");
  // The token must never stand on a command line: look while git talks to
  // the fork.
  std::atomic<int> tokenOnCommandLine{0};
  github_.SetGitHandler([&, serve = fake::GitHubGitHandler(github_, forkRoot_.path())](
                            const fake::FakeRequest& r, fake::FakeResponse& w) {
    tokenOnCommandLine += static_cast<int>(fake::ProcessesWith(kToken).size());
    serve(r, w);
  });
  Engine e(options());
  store::Mirror m = create(e);
  const core::Time before = core::Now();
  e.Sync(bg_, m);

  store::Mirror got = reload(m.ID);
  EXPECT_EQ(got.LastError, "");
  EXPECT_EQ(got.ForkOwner, "fork-bot");
  EXPECT_EQ(got.ForkRepo, "hello");
  ASSERT_TRUE(got.ForkPushedAt && got.LastPushAt && got.LastOKAt);
  EXPECT_GE(got.ForkPushedAt->sec, before.sec);
  EXPECT_EQ(*got.ForkPushedAt, *got.LastOKAt);
  EXPECT_EQ(*got.LastPushAt, *got.LastOKAt);
  EXPECT_EQ(fake::Refs(forkRepo("hello")), fake::Refs(src_.path()));
  EXPECT_EQ(fake::Refs(giteaRepo("hello")), fake::Refs(src_.path()));
  EXPECT_EQ(tokenOnCommandLine, 0);

  EXPECT_TRUE(apiRequests("POST", "/repos/octo/hello/forks").empty());
  EXPECT_EQ(mergedBranch(apiRequests("POST", "/repos/fork-bot/hello/merge-upstream")), "main");
  EXPECT_EQ(events(m.ID),
            (std::vector<Ev>{{"info", "fork_merge", "fast-forwarded fork-bot/hello"}}));
}

TEST_F(ForkTest, AForkThatAppearsAtTheThirdPollIsUsed) {
  addRepos("hello", false);
  github_.SetForkDelay(2);
  EngineOptions o = options();
  o.forkPollInterval = 50ms;
  Engine e(o);
  store::Mirror m = create(e);
  auto start = std::chrono::steady_clock::now();
  e.Sync(bg_, m);

  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(reload(m.ID).LastError, "");
  EXPECT_EQ(fake::Refs(forkRepo("hello")), fake::Refs(src_.path()));
  auto forks = apiRequests("POST", "/repos/octo/hello/forks");
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(forks[0].body), nlohmann::json({{"default_branch_only", false}}));
  // The first look, three polls, the default branch.
  EXPECT_EQ(apiRequests("GET", "/repos/fork-bot/hello").size(), 5u);
  EXPECT_EQ(events(m.ID),
            (std::vector<Ev>{{"info", "fork_created", "forking octo/hello into fork-bot"},
                             {"info", "fork_merge", "fast-forwarded fork-bot/hello"}}));
}

TEST_F(ForkTest, AForkThatNeverAppearsFailsTheRunBeforeGitea) {
  addRepos("hello", false);
  github_.SetForkDelay(1000);
  Engine e(options());
  store::Mirror m = create(e);
  e.Sync(bg_, m);

  const std::string want = "fork fork-bot/hello did not become available in time";
  store::Mirror got = reload(m.ID);
  EXPECT_EQ(got.LastError, want);
  EXPECT_FALSE(got.ForkPushedAt || got.LastPushAt || got.LastOKAt);
  EXPECT_EQ(got.ForkOwner, "");
  EXPECT_EQ(apiRequests("GET", "/repos/fork-bot/hello").size(), 31u);
  EXPECT_TRUE(gitea_.APIRequests().empty());
  EXPECT_EQ(events(m.ID),
            (std::vector<Ev>{{"info", "fork_created", "forking octo/hello into fork-bot"},
                             {"error", "fork_push_failed", want}}));
}

TEST_F(ForkTest, UpstreamMergeOutcomesNeverStopThePush) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<Ev> wantEvents;
    std::string wantLog;
  };
  const Case cases[] = {
      {"merged",
       200,
       R"({"message":"fast-forwarded","merge_type":"fast-forward"})",
       {{"info", "fork_merge", "fast-forwarded fork-bot/merged"}},
       ""},
      {"skipped on a conflict", 409, R"({"message":"There are merge conflicts"})", {}, ""},
      {"failed",
       500,
       R"({"message":"  boom  "})",
       {},
       "ferncot: merge-upstream fork-bot/failed: github merge-upstream fork-bot/failed: "
       "500 Internal Server Error boom\n"},
  };
  Engine e(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = c.name.substr(0, c.name.find(' '));
    addRepos(repo);
    github_.SetMergeReply(c.status, c.body);
    store::Mirror m = create(e, repo);
    LogCapture log;
    e.Sync(bg_, m);
    EXPECT_EQ(reload(m.ID).LastError, "");
    EXPECT_EQ(events(m.ID), c.wantEvents);
    if (!c.wantLog.empty()) {
      EXPECT_NE(log.text().find(c.wantLog), std::string::npos) << log.text();
    }
    EXPECT_EQ(fake::Refs(forkRepo(repo)), fake::Refs(src_.path()));
  }
}

TEST_F(ForkTest, MergeAsksForTheForksDefaultBranchElseMain) {
  struct Case {
    std::string repo, forkDefault;
    bool metadataFails;
    std::string want;
  };
  const Case cases[] = {
      {"own", "trunk", false, "trunk"},
      {"unnamed", "", false, "main"},
      {"unreadable", "trunk", true, "main"},
  };
  Engine e(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    addRepos(c.repo, true, c.forkDefault);
    // The first look finds the fork; the look for its branch fails.
    if (c.metadataFails) github_.ForceStatusAfter(fake::FakeGitHub::Route::kGetRepo, 1, 500);
    store::Mirror m = create(e, c.repo);
    e.Sync(bg_, m);
    github_.ForceStatus(fake::FakeGitHub::Route::kGetRepo, 0);
    EXPECT_EQ(mergedBranch(apiRequests("POST", "/repos/fork-bot/" + c.repo + "/merge-upstream")),
              c.want);
    EXPECT_EQ(reload(m.ID).LastError, "");
  }
}

TEST_F(ForkTest, ARefusedPushFailsTheRunWithTheTokenRedacted) {
  addRepos("hello");
  // GitHub's refusal, which git shows as "remote:" lines; this one quotes
  // the credentials it got, in both forms.
  github_.SetGitHandler([](const fake::FakeRequest& r, fake::FakeResponse& w) {
    std::string basic = r.Header("Authorization");
    w.status = 403;
    w.Set("Content-Type", "text/plain");
    w.body = "Permission denied for " + basic + " = x-access-token:" + kToken + "\n";
  });
  Engine e(options());
  store::Mirror m = create(e);
  e.Sync(bg_, m);

  store::Mirror got = reload(m.ID);
  EXPECT_NE(got.LastError.find("Permission denied for Basic *** = x-access-token:***"),
            std::string::npos)
      << got.LastError;
  EXPECT_EQ(got.LastError.find(kToken), std::string::npos);
  EXPECT_EQ(events(m.ID), (std::vector<Ev>{{"info", "fork_merge", "fast-forwarded fork-bot/hello"},
                                           {"error", "fork_push_failed", got.LastError}}));
  EXPECT_FALSE(got.ForkPushedAt || got.LastPushAt);
  EXPECT_EQ(got.ForkOwner, "");
  EXPECT_TRUE(gitea_.APIRequests().empty());
}

TEST_F(ForkTest, ARecordedForkNameIsUsed) {
  addRepos("hello", false);
  addRepos("hello-mirror");  // its fork fork-bot/hello-mirror is the one used
  Engine e(options());
  store::Mirror m = create(e);
  m.ForkRepo = "hello-mirror";
  e.Sync(bg_, m);
  store::Mirror got = reload(m.ID);
  EXPECT_EQ(got.ForkRepo, "hello-mirror");
  EXPECT_EQ(fake::Refs(forkRepo("hello-mirror")), fake::Refs(src_.path()));
  EXPECT_TRUE(apiRequests("POST", "/repos/octo/hello/forks").empty());

  SyncSetup setup;
  setup.forkOwner = "fork-bot";
  setup.githubToken = "t0k";
  EXPECT_EQ(Fork(setup).forkPushURL(got),
            "https://x-access-token:t0k@github.com/fork-bot/hello-mirror.git");
}

TEST_F(ForkTest, OnlyGitHubSourcesWithATokenAreForked) {
  struct Case {
    std::string name, host, token;
  };
  const Case cases[] = {
      {"another host", "example.org", kToken},
      {"no token", "github.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    addRepos("hello");
    github_.server().ClearRequests();
    EngineOptions o = options();
    o.githubToken = c.token;
    Engine e(o);
    store::Mirror m = create(e, "hello");
    m.Host = c.host;
    e.Sync(bg_, m);
    store::Mirror got = reload(m.ID);
    EXPECT_EQ(got.LastError, "");
    EXPECT_TRUE(got.LastPushAt.has_value());
    EXPECT_FALSE(got.ForkPushedAt.has_value());
    EXPECT_TRUE(github_.Requests().empty());
    ASSERT_TRUE(store_->DeleteMirror(m.ID).ok());
  }
}

}  // namespace
}  // namespace mirror
