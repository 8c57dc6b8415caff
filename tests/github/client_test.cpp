#include "github/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_github.h"

namespace {

using namespace std::chrono_literals;
using fake::FakeGitHub;
using Route = fake::FakeGitHub::Route;

const core::Context bg = core::Context::Background();

fake::GitHubRepo repo(std::string owner, std::string name) {
  fake::GitHubRepo r;
  r.owner = std::move(owner);
  r.name = std::move(name);
  return r;
}

class GitHubClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::GitHubRepo up = repo("up", "tool");
    up.defaultBranch = "trunk";
    up.size = 42;
    fake_.AddRepo(up);
  }
  FakeGitHub fake_{"gh-secret", "forker"};
  std::unique_ptr<github::Client> client_ = github::Client::New(fake_.URL() + "/", "gh-secret");
};

TEST(GitHubNew, DefaultsAndTrailingSlashes) {
  auto c = github::Client::New("", "");
  EXPECT_EQ(c->baseURL(), "https://api.github.com");
  EXPECT_EQ(c->uploadsURL(), "https://uploads.github.com");
  EXPECT_EQ(c->token(), "");

  c = github::Client::New("https://ghe.example.com/api/v3///", "t");
  EXPECT_EQ(c->baseURL(), "https://ghe.example.com/api/v3");
  c->SetUploadsURL("");
  EXPECT_EQ(c->uploadsURL(), "https://uploads.github.com");
  c->SetUploadsURL("https://ghe.example.com/api/uploads//");
  EXPECT_EQ(c->uploadsURL(), "https://ghe.example.com/api/uploads");
}

TEST_F(GitHubClient, HeadersWithAndWithoutToken) {
  ASSERT_TRUE(client_->RepoExists(bg, "up", "tool").ok());
  ASSERT_TRUE(client_->ForkRepo(bg, "up", "tool").ok());
  auto anon = github::Client::New(fake_.URL(), "");
  ASSERT_TRUE(anon->RepoExists(bg, "up", "tool").ok());

  auto log = fake_.Requests();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& r : log) {
    EXPECT_EQ(r.Header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(r.Header("User-Agent"), "ferncot");
  }
  EXPECT_EQ(log[0].target, "/repos/up/tool");
  EXPECT_EQ(log[0].Header("Authorization"), "Bearer gh-secret");
  EXPECT_FALSE(log[0].HasHeader("Content-Type"));
  EXPECT_EQ(log[1].target, "/repos/up/tool/forks");
  EXPECT_EQ(log[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(log[1].body), nlohmann::json({{"default_branch_only", false}}));
  EXPECT_FALSE(log[2].HasHeader("Authorization"));
}

TEST_F(GitHubClient, RepoExists) {
  struct Case {
    std::string repo;
    int forced;
    std::string reason;
    bool want;
    std::string wantErr;
  } cases[] = {
      {"tool", 0, "", true, ""},
      {"gone", 0, "", false, ""},
      {"tool", 403, "", false, "github api: 403 Forbidden"},
      {"tool", 429, "", false, "github api: 429 Too Many Requests"},
      {"tool", 403, "rate limit exceeded", false, "github api: 403 rate limit exceeded"},
      {"tool", 502, "", false, "github api: 502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    fake_.ForceStatus(Route::kGetRepo, c.forced, "", c.reason);
    auto r = client_->RepoExists(bg, "up", c.repo);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << c.repo << ": " << r.status().message();
      EXPECT_EQ(*r, c.want) << c.repo;
    } else {
      EXPECT_EQ(r.status().message(), c.wantErr);
    }
  }
}

TEST_F(GitHubClient, GetRepoDecodesFiveFieldsOrReportsAbsence) {
  auto r = client_->GetRepo(bg, "up", "tool");
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_TRUE(r->has_value());
  const github::Repo& got = **r;
  EXPECT_EQ(got.FullName, "up/tool");
  EXPECT_FALSE(got.Fork);
  EXPECT_EQ(got.DefaultBranch, "trunk");
  EXPECT_FALSE(got.Private);
  EXPECT_EQ(got.Size, 42);

  r = client_->GetRepo(bg, "up", "gone");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_FALSE(r->has_value());

  struct Case {
    int status;
    std::string body;
    std::string wantErr;  // empty: decodes
    github::Repo want;
  } cases[] = {
      {200,
       R"({"full_name":"a/b","fork":true,"private":true,"size":9007199254740993,"default_branch":"x"})",
       "",
       {"a/b", true, "x", true, 9007199254740993}},
      {200,
       R"({"full_name":"a/b","default_branch":null,"extra":{"deep":[1,2]}})",
       "",
       {"a/b", false, "", false, 0}},
      {200, R"({"full_name":"a/b"} trailing)", "", {"a/b", false, "", false, 0}},
      {200, "not json", "parse_error", {}},
      {200, R"({"size":"big"})", "size", {}},
      {200, R"({"fork":"yes"})", "fork", {}},
      {200, R"({"size":1.5})", "size", {}},
      {200, R"(["a"])", "array", {}},
      {500, "", "github get repo up/tool: 500 Internal Server Error", {}},
      {401, "", "github get repo up/tool: 401 Unauthorized", {}},
  };
  for (const auto& c : cases) {
    fake_.ForceStatus(Route::kGetRepo, c.status, c.body);
    r = client_->GetRepo(bg, "up", "tool");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.status().message();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->FullName, c.want.FullName) << c.body;
      EXPECT_EQ((*r)->Fork, c.want.Fork) << c.body;
      EXPECT_EQ((*r)->DefaultBranch, c.want.DefaultBranch) << c.body;
      EXPECT_EQ((*r)->Private, c.want.Private) << c.body;
      EXPECT_EQ((*r)->Size, c.want.Size) << c.body;
    } else if (c.status != 200) {
      EXPECT_EQ(r.status().message(), c.wantErr);
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_NE(r.status().message().find(c.wantErr), std::string::npos) << r.status().message();
    }
  }
}

TEST_F(GitHubClient, ForkRepoStatuses) {
  struct Case {
    std::string owner;
    int forced;
    std::string wantErr;
  } cases[] = {
      {"up", 0, ""},
      {"up", 200, ""},
      {"up", 201, ""},
      {"nobody", 0, "github fork: upstream nobody/tool not found"},
      {"up", 422, "github fork up/tool: not forkable or already exists"},
      {"up", 403, "github fork up/tool: 403 Forbidden"},
      {"up", 500, "github fork up/tool: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    fake_.ForceStatus(Route::kFork, c.forced);
    core::Status s = client_->ForkRepo(bg, c.owner, "tool");
    if (c.wantErr.empty()) {
      EXPECT_TRUE(s.ok()) << c.forced << ": " << s.message();
    } else {
      EXPECT_EQ(s.message(), c.wantErr);
    }
  }
}

TEST_F(GitHubClient, ForkAppearsAfterPolling) {
  fake_.SetForkDelay(2);
  ASSERT_TRUE(client_->ForkRepo(bg, "up", "tool").ok());
  for (int i = 0; i < 2; ++i) {
    auto r = client_->GetRepo(bg, "forker", "tool");
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_FALSE(r->has_value()) << "poll " << i;
  }
  auto r = client_->GetRepo(bg, "forker", "tool");
  ASSERT_TRUE(r.ok() && r->has_value()) << r.status().message();
  EXPECT_TRUE((*r)->Fork);
  EXPECT_EQ((*r)->FullName, "forker/tool");
  EXPECT_EQ((*r)->DefaultBranch, "trunk");
}

TEST_F(GitHubClient, MergeUpstreamOutcomes) {
  fake::GitHubRepo fork = repo("forker", "tool");
  fork.fork = true;
  fake_.AddRepo(fork);
  struct Case {
    int status;
    std::string body;
    std::string want;
    std::string wantErr;
  } cases[] = {
      {200, R"({"message":"Successfully fetched"})", "merged", ""},
      {201, "{}", "merged", ""},
      {409, R"({"message":"There are merge conflicts"})", "skipped", ""},
      {404, "", "skipped", ""},
      {422, R"({"message":"branch not found"})", "skipped", ""},
      {500, R"({"message":"  upstream is busy \n"})", "",
       "github merge-upstream forker/tool: 500 Internal Server Error upstream is busy"},
      {500, "<html>oops</html>", "",
       "github merge-upstream forker/tool: 500 Internal Server Error "},
      {502, R"({"message":7})", "", "github merge-upstream forker/tool: 502 Bad Gateway "},
  };
  for (const auto& c : cases) {
    fake_.SetMergeReply(c.status, c.body);
    auto r = client_->MergeUpstream(bg, "forker", "tool", "main");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << c.status << ": " << r.status().message();
      EXPECT_EQ(*r, c.want) << c.status;
    } else {
      EXPECT_EQ(r.status().message(), c.wantErr);
    }
  }
  auto last = fake_.Requests().back();
  EXPECT_EQ(last.target, "/repos/forker/tool/merge-upstream");
  EXPECT_EQ(nlohmann::json::parse(last.body), nlohmann::json({{"branch", "main"}}));

  fake_.SetMergeReply(200, "{}");
  ASSERT_TRUE(client_->MergeUpstream(bg, "forker", "tool", "").ok());
  EXPECT_EQ(fake_.Requests().back().body, "{}");
}

TEST(GitHubProxy, SetProxyValidatesAndRoutesEveryRequest) {
  auto c = github::Client::New("http://127.0.0.1:1", "");
  EXPECT_TRUE(c->SetProxy("").ok());
  EXPECT_TRUE(c->SetProxy(" \t ").ok());
  core::Status bad = c->SetProxy("http://user:pw@[::1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message().find("pw"), std::string::npos) << bad.message();

  FakeGitHub target;
  target.AddRepo(repo("o", "r"));
  fake::FakeHttpServer proxy([](const fake::FakeRequest& r, fake::FakeResponse& w) {
    w.status = r.target.find("/repos/o/r") != std::string::npos ? 200 : 404;
  });
  // The environment says: another (dead) proxy, and never for this host.
  struct Env {
    const char* name;
    std::optional<std::string> old;
  } envs[] = {{"http_proxy", {}}, {"no_proxy", {}}};
  for (auto& e : envs) {
    if (const char* v = getenv(e.name)) e.old = v;
  }
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("no_proxy", "127.0.0.1", 1);

  c = github::Client::New(target.URL(), "");
  ASSERT_TRUE(c->SetProxy(proxy.URL()).ok());
  auto r = c->RepoExists(bg, "o", "r");
  for (auto& e : envs) {
    if (e.old) {
      setenv(e.name, e.old->c_str(), 1);
    } else {
      unsetenv(e.name);
    }
  }
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(*r);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, target.URL() + "/repos/o/r");
  EXPECT_TRUE(target.Requests().empty());
}

TEST_F(GitHubClient, TransportErrorsComeBackUnchangedAndConcurrentCallsWork) {
  uint16_t deadPort;
  {
    fake::FakeHttpServer gone(nullptr);
    deadPort = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
  auto c = github::Client::New(dead, "gh-secret");
  auto r = c->GetRepo(bg, "up", "tool");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("Get \"" + dead + "/repos/up/tool\": ", 0), 0u)
      << r.status().message();
  EXPECT_EQ(r.status().message().find("gh-secret"), std::string::npos);

  auto [ctx, cancel] = core::Context::WithCancel(bg);
  cancel();
  EXPECT_EQ(client_->ForkRepo(ctx, "up", "tool").code(), core::Code::kCanceled);

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto e = client_->RepoExists(bg, "up", "tool");
        auto g = client_->GetRepo(bg, "up", "missing");
        if (e.ok() && *e && g.ok() && !g->has_value()) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 60);
}

}  // namespace
