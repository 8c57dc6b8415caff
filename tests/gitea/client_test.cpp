#include "gitea/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/text.h"
#include "support/fake_gitea.h"

namespace {

using namespace std::chrono_literals;
using fake::FakeGitea;
using Route = fake::FakeGitea::Route;

const core::Context bg = core::Context::Background();

std::vector<std::string> methods(const std::vector<fake::FakeRequest>& log) {
  std::vector<std::string> out;
  for (const auto& r : log) out.push_back(r.method + " " + r.path);
  return out;
}

class GiteaClient : public ::testing::Test {
 protected:
  FakeGitea fake_{"bot", "s3cret", "mirrors"};
  gitea::Client client_{fake_.URL(), "bot", "s3cret", "mirrors"};
};

TEST_F(GiteaClient, EnsureRepoGetsOrCreates) {
  struct Case {
    const char* name;
    bool exists;
    int getStatus;   // forced on the look-up, 0: the fake's own answer
    int postStatus;  // forced on the creation, 0: the fake's own answer
    std::string wantErr;
    std::vector<std::string> wantCalls;
  } cases[] = {
      {"existing", true, 0, 0, "", {"GET /api/v1/repos/mirrors/r"}},
      {"created",
       false,
       0,
       0,
       "",
       {"GET /api/v1/repos/mirrors/r", "POST /api/v1/orgs/mirrors/repos"}},
      {"created meanwhile",
       false,
       0,
       409,
       "",
       {"GET /api/v1/repos/mirrors/r", "POST /api/v1/orgs/mirrors/repos"}},
      {"creation refused",
       false,
       0,
       422,
       "gitea create repo r: 422 Unprocessable Entity",
       {"GET /api/v1/repos/mirrors/r", "POST /api/v1/orgs/mirrors/repos"}},
      {"creation forbidden",
       false,
       0,
       403,
       "gitea create repo r: 403 Forbidden",
       {"GET /api/v1/repos/mirrors/r", "POST /api/v1/orgs/mirrors/repos"}},
      {"look-up unauthorised",
       false,
       401,
       0,
       "gitea get repo r: 401 Unauthorized",
       {"GET /api/v1/repos/mirrors/r"}},
      {"look-up failed",
       true,
       500,
       0,
       "gitea get repo r: 500 Internal Server Error",
       {"GET /api/v1/repos/mirrors/r"}},
  };
  for (const auto& c : cases) {
    FakeGitea fake("bot", "s3cret", "mirrors");
    if (c.exists) fake.AddRepo("mirrors", "r");
    if (c.getStatus) fake.ForceStatus(Route::kGet, c.getStatus);
    if (c.postStatus) fake.ForceStatus(Route::kCreate, c.postStatus);
    gitea::Client client(fake.URL(), "bot", "s3cret", "mirrors");
    core::Status s = client.EnsureRepo(bg, "r");
    if (c.wantErr.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    } else {
      EXPECT_EQ(s.message(), c.wantErr) << c.name;
    }
    EXPECT_EQ(methods(fake.APIRequests()), c.wantCalls) << c.name;
    if (std::string_view(c.name) == "created") {
      EXPECT_TRUE(fake.HasRepo("mirrors", "r"));
    }
  }
}

TEST_F(GiteaClient, SendsTokenAcceptAndTheCreateBody) {
  ASSERT_TRUE(client_.EnsureRepo(bg, "tool").ok());
  auto log = fake_.APIRequests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) {
    EXPECT_EQ(r.Header("Authorization"), "token s3cret");
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
  EXPECT_FALSE(log[0].HasHeader("Content-Type"));
  EXPECT_EQ(log[0].body, "");
  EXPECT_EQ(log[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(log[1].body),
            nlohmann::json({{"name", "tool"}, {"auto_init", false}, {"private", false}}));

  // An empty token still sends the header, with nothing after "token".
  fake::FakeHttpServer srv([](const fake::FakeRequest&, fake::FakeResponse& w) { w.status = 200; });
  gitea::Client anon(srv.URL(), "bot", "", "mirrors");
  ASSERT_TRUE(anon.EnsureRepo(bg, "tool").ok());
  ASSERT_EQ(srv.Requests().size(), 1u);
  ASSERT_TRUE(srv.Requests()[0].HasHeader("Authorization"));
  EXPECT_EQ(core::TrimSpace(srv.Requests()[0].Header("Authorization")), "token");
}

TEST_F(GiteaClient, SetDefaultBranch) {
  fake_.AddRepo("mirrors", "r");
  struct Case {
    int forced;
    std::string wantErr;
  } cases[] = {
      {0, ""},
      {204, ""},
      {404, "gitea set default branch r: 404 Not Found"},
      {422, "gitea set default branch r: 422 Unprocessable Entity"},
  };
  for (const auto& c : cases) {
    fake_.ForceStatus(Route::kEdit, c.forced);
    core::Status s = client_.SetDefaultBranch(bg, "r", "trunk");
    if (c.wantErr.empty()) {
      EXPECT_TRUE(s.ok()) << c.forced << ": " << s.message();
    } else {
      EXPECT_EQ(s.message(), c.wantErr);
    }
  }
  EXPECT_EQ(fake_.Repo("mirrors", "r")->defaultBranch, "trunk");
  auto last = fake_.APIRequests().back();
  EXPECT_EQ(last.method, "PATCH");
  EXPECT_EQ(last.path, "/api/v1/repos/mirrors/r");
  EXPECT_EQ(last.Header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(last.body), nlohmann::json({{"default_branch", "trunk"}}));
}

TEST(GiteaEscaping, PathAndQueryEscaping) {
  struct Case {
    std::string in, path, query;
  } cases[] = {
      {"plain-Name_1.0~", "plain-Name_1.0~", "plain-Name_1.0~"},
      {"a b", "a%20b", "a+b"},
      {"a/b;c,d?e", "a%2Fb%3Bc%2Cd%3Fe", "a%2Fb%3Bc%2Cd%3Fe"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"é", "%C3%A9", "%C3%A9"},
      {"%#", "%25%23", "%25%23"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gitea::PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(gitea::QueryEscape(c.in), c.query) << c.in;
  }
  EXPECT_EQ(gitea::Client::apiPath({"repos", "my org", "a/b"}), "/api/v1/repos/my%20org/a%2Fb");
}

TEST_F(GiteaClient, RepositoryNamesAreEscapedInAPIPaths) {
  ASSERT_TRUE(client_.EnsureRepo(bg, "my repo/x").ok());
  auto log = fake_.APIRequests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/api/v1/repos/mirrors/my%20repo%2Fx");
  EXPECT_TRUE(fake_.HasRepo("mirrors", "my repo/x"));
}

TEST(GiteaPushURL, FromBaseURLAndCredentials) {
  struct Case {
    std::string base, user, token, want;
  } cases[] = {
      {"https://git.example.com", "bot", "tok", "https://bot:tok@git.example.com/mirrors/r.git"},
      {"http://git.example.com:3000", "bot", "tok",
       "http://bot:tok@git.example.com:3000/mirrors/r.git"},
      {"https://git.example.com/sub/path", "bot", "tok",
       "https://bot:tok@git.example.com/mirrors/r.git"},
      {"https://h", "bot", "a@b:c/d", "https://bot:a%40b%3Ac%2Fd@h/mirrors/r.git"},
      {"https://h", "my bot", "t k", "https://my+bot:t+k@h/mirrors/r.git"},
      {"HTTP://h:8080", "u", "t", "http://u:t@h:8080/mirrors/r.git"},
      {"http://[::1]:3000", "u", "t", "http://u:t@[::1]:3000/mirrors/r.git"},
      // Not URLs with a host: the provisional scheme and host stay.
      {"git.example.com", "u", "t", "https://u:t@git.example.com/mirrors/r.git"},
      {"https://bad host", "u", "t", "https://u:t@bad host/mirrors/r.git"},
  };
  for (const auto& c : cases) {
    gitea::Client client(c.base, c.user, c.token, "mirrors");
    EXPECT_EQ(client.PushURL("r"), c.want) << c.base;
  }
  gitea::Client client("http://git.example.com:3000/sub", "bot", "to:k", "mirrors");
  EXPECT_EQ(client.PushURL("a b"), "http://bot:to%3Ak@git.example.com:3000/mirrors/a b.git");
  EXPECT_EQ(client.PushURLWithoutCredentials("a b"), "http://git.example.com:3000/mirrors/a b.git");
  EXPECT_EQ(client.BasicAuth(), "Ym90OnRvOms=");  // base64("bot:to:k")
  EXPECT_EQ(gitea::Client("h", "a", "", "o").BasicAuth(), "YTo=");
  EXPECT_EQ(gitea::Client("h", "ab", "", "o").BasicAuth(), "YWI6");
}

TEST_F(GiteaClient, GitCredentialsMatchTheFakesCheck) {
  fake::FakeRequest r;
  r.headers = {{"Authorization", "Basic " + client_.BasicAuth()}};
  EXPECT_TRUE(fake_.GitAuthorized(r));
}

TEST(GiteaSubPath, BaseURLSubPathIsKeptInAPIRequests) {
  fake::FakeHttpServer srv([](const fake::FakeRequest&, fake::FakeResponse& w) { w.status = 200; });
  gitea::Client client(srv.URL() + "/gitea", "bot", "t", "mirrors");
  ASSERT_TRUE(client.EnsureRepo(bg, "r").ok());
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].path, "/gitea/api/v1/repos/mirrors/r");
}

TEST(GiteaTransport, TimeLimitAndTransportErrorsComeBackUnprefixed) {
  FakeGitea fake;
  fake.HangAPI(10s);
  gitea::Client client(fake.URL(), fake.user(), fake.token(), fake.org(), 200ms);
  auto start = core::Clock::now();
  core::Status s = client.EnsureRepo(bg, "r");
  EXPECT_LT(core::Clock::now() - start, 2s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("Get \"" + fake.URL() + "/api/v1/repos/mirrors/r\": ", 0), 0u)
      << s.message();
  EXPECT_NE(s.message().find("timed out"), std::string::npos) << s.message();
  EXPECT_EQ(s.message().find(fake.token()), std::string::npos);
}

TEST_F(GiteaClient, ConcurrentRunsForDifferentMirrors) {
  std::vector<std::thread> threads;
  std::vector<core::Status> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      std::string name = "m" + std::to_string(i);
      results[i] = client_.EnsureRepo(bg, name);
      if (results[i].ok()) results[i] = client_.SetDefaultBranch(bg, name, "main");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(results[i].ok()) << results[i].message();
    auto repo = fake_.Repo("mirrors", "m" + std::to_string(i));
    ASSERT_TRUE(repo.has_value());
    EXPECT_EQ(repo->defaultBranch, "main");
  }
}

}  // namespace
