// The import endpoint against the GitHub stand-in: in-process through the
// service's handler, and over a real HTTP server whose one I/O thread must
// stay free while an import waits on GitHub.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "github/client.h"
#include "http/client.h"
#include "server/http_server.h"
#include "service_fixture.h"
#include "support/fake_github.h"

namespace api {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Route = fake::FakeGitHub::Route;

class ImportsAPI : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    handler = New(*st, *engine, kToken, std::chrono::minutes(30), WebFiles{},
                  api::Options{.github = client.get(), .webhookSecret = {}, .metrics = nullptr});
  }

  // n repositories r000, r001, ... of owner, listed in that order; every
  // 5th a fork, every 7th archived, every 11th private.
  void addRepos(const std::string& owner, int n) {
    for (int i = 0; i < n; ++i) {
      fake::GitHubRepo r;
      r.owner = owner;
      r.name = fmt::format("r{:03}", i);
      r.fork = i % 5 == 0;
      r.archived = i % 7 == 0;
      r.isPrivate = i % 11 == 0;
      gh.AddRepo(r);
    }
  }

  json import(const json& body) {
    return expect(call("POST", "/api/v1/imports", body.dump()), 200);
  }

  std::vector<std::string> githubTargets() {
    std::vector<std::string> out;
    for (const auto& r : gh.Requests()) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer gh-secret") << r.target;
      out.push_back(r.target);
    }
    gh.server().ClearRequests();
    return out;
  }

  fake::FakeGitHub gh{"gh-secret"};
  std::unique_ptr<github::Client> client = github::Client::New(gh.URL(), "gh-secret");
};
INSTANTIATE_TEST_SUITE_P(, ImportsAPI, fake::Backends(), fake::BackendName());

std::string sourceOf(const std::string& owner, int i) {
  return fmt::format("https://github.com/{}/r{:03}.git", owner, i);
}

TEST_P(ImportsAPI, MirrorsAnOrganisationOverSeveralPagesOnce) {
  gh.AddAccount("acme", "Organization");
  addRepos("acme", 250);
  // Mirrored already, in another form; and a name that the import must not take.
  expect(call("POST", "/api/v1/mirrors", R"({"source_url":"git@github.com:acme/r001"})"), 201);
  expect(call("POST", "/api/v1/mirrors", R"({"source_url":"https://H/other/r002"})"), 201);

  json got = import({{"source_url", "https://github.com/acme/"},
                     {"interval_seconds", 60},
                     {"releases_backup", true}});
  EXPECT_EQ(githubTargets(), (std::vector<std::string>{
                                 "/users/acme",
                                 "/orgs/acme/repos?per_page=100&page=1&type=all",
                                 "/orgs/acme/repos?per_page=100&page=2&type=all",
                                 "/orgs/acme/repos?per_page=100&page=3&type=all",
                             }));

  // Every repository once, in listing order, in one list or the other.
  std::vector<std::string> wantCreated;
  json wantSkipped = json::array();
  for (int i = 0; i < 250; ++i) {
    const char* reason = i % 5 == 0   ? "fork"
                         : i % 7 == 0 ? "archived"
                         : i == 1     ? "already mirrored"
                                      : nullptr;
    if (reason) {
      wantSkipped.push_back({{"source_url", sourceOf("acme", i)}, {"reason", reason}});
    } else {
      wantCreated.push_back(sourceOf("acme", i));
    }
  }
  EXPECT_EQ(got["skipped"], wantSkipped);
  ASSERT_EQ(got["created"].size(), wantCreated.size());
  for (size_t k = 0; k < wantCreated.size(); ++k) {
    const json& m = got["created"][k];
    SCOPED_TRACE(m.dump());
    EXPECT_EQ(m["source_url"], wantCreated[k]);
    EXPECT_EQ(m["host"], "github.com");
    EXPECT_EQ(m["owner"], "acme");
    EXPECT_EQ(m["interval_seconds"], 300);  // the creation's floor
    EXPECT_EQ(m["releases_backup"], true);
    EXPECT_EQ(m["enabled"], true);
    EXPECT_EQ(m["next_run_at"], m["created_at"]);  // due at once
    EXPECT_EQ(m["local_path"],
              dir.Sub("data") + "/mirrors/acme/" + m["repo"].get<std::string>() + ".git");
  }
  // Private repositories too: the organisation's listing with the token.
  EXPECT_EQ(got["created"][6]["repo"], "r011");
  // Names as a creation chooses them: r002 is taken by another owner's mirror.
  EXPECT_EQ(got["created"][0]["name"], "r002-acme");
  EXPECT_EQ(got["created"][1]["name"], "r003");

  auto stored = st->ListMirrors();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), wantCreated.size() + 2);

  // Again, forks and archived ones included: only what was left out before.
  json again = import({{"source_url", "https://github.com/acme"},
                       {"include_forks", true},
                       {"include_archived", true}});
  EXPECT_EQ(again["created"].size(), wantSkipped.size() - 1);
  for (const auto& m : again["created"]) EXPECT_EQ(m["interval_seconds"], 1800);  // the default
  EXPECT_EQ(again["skipped"].size(), wantCreated.size() + 1);
  for (const auto& k : again["skipped"]) EXPECT_EQ(k["reason"], "already mirrored") << k.dump();
  EXPECT_EQ(st->ListMirrors()->size(), 250u + 1);
}

TEST_P(ImportsAPI, AUserGivesTheirPublicRepositories) {
  addRepos("dev", 12);  // r000 fork, r007 archived, r000 and r011 private
  json got = import({{"source_url", "https://github.com/dev"}});
  EXPECT_EQ(githubTargets(),
            (std::vector<std::string>{"/users/dev", "/users/dev/repos?per_page=100&page=1"}));
  std::vector<std::string> created;
  for (const auto& m : got["created"]) created.push_back(m["repo"]);
  EXPECT_EQ(created,
            (std::vector<std::string>{"r001", "r002", "r003", "r004", "r006", "r008", "r009"}));
  EXPECT_EQ(got["skipped"].size(), 3u);  // r005 fork, r007 archived, r010 fork
}

TEST_P(ImportsAPI, FailuresInOrder) {
  gh.AddAccount("acme", "Organization");
  addRepos("acme", 3);
  struct Case {
    std::string body;
    Route route;
    int forced;  // 0: none
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"", Route::kGetAccount, 0, 400, "invalid json"},
      {R"({"source_url":7})", Route::kGetAccount, 0, 400, "invalid json"},
      {R"({"source_url":"https://github.com/acme","include_forks":"yes"})", Route::kGetAccount, 0,
       400, "invalid json"},
      {R"({"source_url":"github.com/acme"})", Route::kGetAccount, 0, 400,
       "invalid account url: github.com/acme"},
      {R"({"source_url":"https://github.com/acme/r001"})", Route::kGetAccount, 0, 400,
       "invalid account url: https://github.com/acme/r001: names a repository, not an account"},
      {R"({"source_url":"https://github.com/nobody"})", Route::kGetAccount, 0, 404,
       "account not found: nobody"},
      {R"({"source_url":"https://github.com/acme"})", Route::kGetAccount, 500, 502,
       "github get account acme: 500 Internal Server Error"},
      {R"({"source_url":"https://github.com/acme"})", Route::kListRepos, 403, 502,
       "github list repos acme: 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    gh.ForceStatus(c.route, c.forced);
    expectError(call("POST", "/api/v1/imports", c.body), c.status, c.error);
    gh.ForceStatus(c.route, 0);
  }
  EXPECT_EQ(st->ListMirrors()->size(), 0u);

  // Without a GitHub client there is nobody to ask.
  handler = New(*st, *engine, kToken, std::chrono::minutes(30), WebFiles{});
  expectError(call("POST", "/api/v1/imports", R"({"source_url":"https://github.com/acme"})"), 500,
              "imports need a GitHub client");
}

TEST_P(ImportsAPI, WhatCannotBeMirroredIsSkippedAndTheRestGoOn) {
  gh.AddAccount("acme", "Organization");
  addRepos("acme", 5);  // r000 is a fork
  // Clone URLs that would have a mirror copy something else than GitHub's.
  const std::vector<std::string> foreign = {
      "file:///srv/private/secret.git", "/srv/private/secret.git",
      "https://elsewhere.example/acme/x.git", "http://github.com/acme/plain.git", "not a url"};
  for (size_t i = 0; i < foreign.size(); ++i) {
    fake::GitHubRepo r;
    r.owner = "acme";
    r.name = "x" + std::to_string(i);
    r.cloneURL = foreign[i];
    gh.AddRepo(r);
  }
  refuse("refuse", "INSERT", "mirrors", "insert refused", "NEW.source_url LIKE '%/r002.git'");
  json got = import({{"source_url", "https://github.com/acme"}});
  json want = json::parse(R"([
    {"source_url":"https://github.com/acme/r000.git","reason":"fork"},
    {"source_url":"https://github.com/acme/r002.git","reason":"insert refused"}])");
  for (const auto& u : foreign)
    want.push_back({{"source_url", u}, {"reason", "invalid source url"}});
  EXPECT_EQ(got["skipped"], want);
  ASSERT_EQ(got["created"].size(), 3u);
  EXPECT_EQ(got["created"][0]["repo"], "r001");
  EXPECT_EQ(got["created"][2]["repo"], "r004");

  // With the mirrors unreadable nothing is tried.
  sql("ALTER TABLE mirrors RENAME TO gone");
  Response r = call("POST", "/api/v1/imports", R"({"source_url":"https://github.com/acme"})");
  EXPECT_NE(expect(r, 500)["error"].get<std::string>().find(db->NoSuchTable("mirrors")),
            std::string::npos)
      << r.body;
}

// Over a real server with a single I/O thread: the health route is answered
// at once while an import waits for GitHub's slow pages.
TEST_P(ImportsAPI, OtherClientsAreServedWhileAnImportWaitsOnGitHub) {
  gh.AddAccount("acme", "Organization");
  addRepos("acme", 150);
  gh.SetListDelay(700ms);  // two pages

  server::HttpServerOptions o;
  o.threads = 1;
  server::HttpServer srv(handler, o);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
  std::thread serving([&] { EXPECT_TRUE(srv.Serve().ok()); });
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());
  http::Client hc(std::chrono::seconds(30));
  const core::Context bg = core::Context::Background();

  std::atomic<bool> imported{false};
  core::Result<http::Response> answer = core::Errorf("not answered");
  std::thread importer([&] {
    http::Request req;
    req.method = "POST";
    req.url = base + "/api/v1/imports";
    req.headers = {{"Authorization", std::string("Bearer ") + kToken}};
    req.body = R"({"source_url":"https://github.com/acme"})";
    answer = hc.Do(bg, req);
    imported = true;
  });
  while (gh.Requests().size() < 2) std::this_thread::sleep_for(5ms);  // on the first page

  const auto t0 = std::chrono::steady_clock::now();
  http::Request health;
  health.url = base + "/api/v1/health";
  auto h = hc.Do(bg, health);
  ASSERT_TRUE(h.ok()) << h.status().message();
  EXPECT_EQ(h->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_FALSE(imported);

  importer.join();
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(answer->status, 200) << answer->body;
  json got = json::parse(answer->body);
  EXPECT_EQ(got["created"].size() + got["skipped"].size(), 150u);

  auto [ctx, cancel] = core::Context::WithTimeout(bg, 2s);
  EXPECT_TRUE(srv.Shutdown(ctx).ok());
  serving.join();
}

}  // namespace
}  // namespace api
