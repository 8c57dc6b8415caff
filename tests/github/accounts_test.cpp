// Accounts and their repository listings against the fake GitHub.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "github/client.h"
#include "support/fake_github.h"

namespace {

using fake::FakeGitHub;
using Route = fake::FakeGitHub::Route;

const core::Context bg = core::Context::Background();

std::vector<std::string> targets(FakeGitHub& gh) {
  std::vector<std::string> out;
  for (const auto& r : gh.Requests()) out.push_back(r.target);
  gh.server().ClearRequests();
  return out;
}

class GitHubAccounts : public ::testing::Test {
 protected:
  // n repositories r000, r001, ... of owner; every 7th private, every 5th a
  // fork, every 3rd archived.
  void addRepos(const std::string& owner, int n) {
    for (int i = 0; i < n; ++i) {
      fake::GitHubRepo r;
      r.owner = owner;
      r.name = fmt::format("r{:03}", i);
      r.isPrivate = i % 7 == 0;
      r.fork = i % 5 == 0;
      r.archived = i % 3 == 0;
      fake_.AddRepo(r);
    }
  }

  FakeGitHub fake_{"gh-secret"};
  std::unique_ptr<github::Client> client_ = github::Client::New(fake_.URL(), "gh-secret");
};

TEST_F(GitHubAccounts, GetAccountTellsUsersFromOrganisations) {
  fake_.AddAccount("acme", "Organization");
  addRepos("dev", 1);
  struct Case {
    std::string login;
    int forced;
    std::string target;
    std::string wantType;  // empty: absent
    std::string wantErr;
  } cases[] = {
      {"acme", 0, "/users/acme", "Organization", ""},
      {"dev", 0, "/users/dev", "User", ""},
      {"nobody", 0, "/users/nobody", "", ""},
      // One path segment whatever the name holds.
      {"a/b c", 0, "/users/a%2Fb%20c", "", ""},
      {"acme", 500, "/users/acme", "", "github get account acme: 500 Internal Server Error"},
      {"acme", 403, "/users/acme", "", "github get account acme: 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    fake_.ForceStatus(Route::kGetAccount, c.forced);
    auto a = client_->GetAccount(bg, c.login);
    EXPECT_EQ(targets(fake_), std::vector<std::string>{c.target});
    if (!c.wantErr.empty()) {
      EXPECT_EQ(a.status().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.status().message();
    if (c.wantType.empty()) {
      EXPECT_FALSE(a->has_value());
    } else {
      ASSERT_TRUE(a->has_value());
      EXPECT_EQ((*a)->Login, c.login);
      EXPECT_EQ((*a)->Type, c.wantType);
    }
  }
}

TEST_F(GitHubAccounts, ListingPagesUntilAShortPage) {
  fake_.AddAccount("acme", "Organization");
  addRepos("acme", 250);
  addRepos("dev", 200);
  fake_.AddAccount("nobody-with-repos", "User");
  auto anon = github::Client::New(fake_.URL(), "");

  struct Case {
    const github::Client* client;
    github::Account account;
    size_t want;  // repositories listed
    std::vector<std::string> targets;
  } cases[] = {
      // An organisation's own listing: private ones too, with the token.
      {client_.get(),
       {"acme", "Organization"},
       250,
       {"/orgs/acme/repos?per_page=100&page=1&type=all",
        "/orgs/acme/repos?per_page=100&page=2&type=all",
        "/orgs/acme/repos?per_page=100&page=3&type=all"}},
      {anon.get(),
       {"acme", "Organization"},
       250 - 36,
       {"/orgs/acme/repos?per_page=100&page=1&type=all",
        "/orgs/acme/repos?per_page=100&page=2&type=all",
        "/orgs/acme/repos?per_page=100&page=3&type=all"}},
      // A user's public repositories; a full last page costs one empty page.
      {client_.get(),
       {"dev", "User"},
       200 - 29,
       {"/users/dev/repos?per_page=100&page=1", "/users/dev/repos?per_page=100&page=2"}},
      {client_.get(),
       {"nobody-with-repos", "User"},
       0,
       {"/users/nobody-with-repos/repos?per_page=100&page=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.Login);
    auto list = c.client->ListAccountRepos(bg, c.account);
    ASSERT_TRUE(list.ok()) << list.status().message();
    EXPECT_EQ(list->size(), c.want);
    EXPECT_EQ(targets(fake_), c.targets);
  }

  auto list = client_->ListAccountRepos(bg, {"acme", "Organization"});
  ASSERT_TRUE(list.ok());
  const github::AccountRepo& first = list->front();  // r000: private, fork, archived
  EXPECT_EQ(first.Name, "r000");
  EXPECT_EQ(first.FullName, "acme/r000");
  EXPECT_EQ(first.CloneURL, "https://github.com/acme/r000.git");
  EXPECT_TRUE(first.Fork && first.Archived && first.Private);
  const github::AccountRepo& plain = list->at(1);
  EXPECT_EQ(plain.FullName, "acme/r001");
  EXPECT_FALSE(plain.Fork || plain.Archived || plain.Private);
  EXPECT_EQ(list->back().Name, "r249");
}

TEST_F(GitHubAccounts, ListingFailsWhole) {
  fake_.AddAccount("acme", "Organization");
  addRepos("acme", 150);
  struct Case {
    int passes;  // pages answered before the failure
    int status;
    std::string body;
    std::string wantErr;  // contained in the error
  } cases[] = {
      {0, 404, "", "github list repos acme: 404 Not Found"},
      {1, 403, "", "github list repos acme: 403 Forbidden"},
      {1, 200, "not json", "parse_error"},
      {0, 200, R"({"message":"not a list"})", "cannot decode object into repositories"},
      {0, 200, R"([{"name":"x","fork":"yes"}])", "fork"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.ForceStatusAfter(Route::kListRepos, c.passes, c.status, c.body);
    auto list = client_->ListAccountRepos(bg, {"acme", "Organization"});
    ASSERT_FALSE(list.ok());
    EXPECT_NE(list.status().message().find(c.wantErr), std::string::npos)
        << list.status().message();
  }
}

}  // namespace
