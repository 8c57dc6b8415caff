// Sync runs of a GitHub source through the engine, against the stand-ins:
// the fake GitHub (API, uploads, storage, and git's smart HTTP for the
// fork account's repositories), the fake Gitea with its git, a real SQLite
// store and a local source repository. The mirror is octo/<repo> on
// github.com, read from a local path; the fork account is fork-bot.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "gitea/client.h"
#include "github/client.h"
#include "mirror/engine.h"
#include "mirror/stored.h"
#include "store/store.h"
#include "support/fake_gitea.h"
#include "support/fake_github.h"
#include "support/git_backend.h"
#include "support/git_fixtures.h"

namespace mirror {

using testing::Ev;

// The process log while it lives.
class LogCapture {
 public:
  LogCapture() {
    core::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      text_ += l;
    });
  }
  ~LogCapture() { core::SetLogSink(nullptr); }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class GitHubRunTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "ghp_fork7token";
  static constexpr const char* kForkOwner = "fork-bot";

  void SetUp() override {
    auto st = store::Store::Open(dir_.Sub("ferncot.db"));
    ASSERT_TRUE(st.ok()) << st.status().message();
    store_ = std::move(st).value();
    gitea_.SetGitHandler(fake::GiteaGitHandler(gitea_, giteaRoot_.path()));
    github_.SetGitHandler(fake::GitHubGitHandler(github_, forkRoot_.path()));
    ghClient_->SetUploadsURL(github_.UploadsURL());
  }

  EngineOptions options() {
    EngineOptions o;
    o.store = store_.get();
    o.dataDir = dir_.Sub("data");
    o.gitea = &giteaClient_;
    o.github = ghClient_.get();
    o.githubToken = kToken;
    o.forkOwner = kForkOwner;
    o.githubGitURL = github_.URL();
    o.lockWait = std::chrono::seconds(5);
    o.runLimit = std::chrono::seconds(60);
    o.retryUnit = std::chrono::milliseconds(10);
    o.streamWait = std::chrono::milliseconds(500);
    o.forkPollInterval = std::chrono::milliseconds(10);
    return o;
  }

  // The upstream octo/<repo> on GitHub and, unless told otherwise, its fork.
  void addRepos(const std::string& repo, bool withFork = true,
                const std::string& forkDefault = "main") {
    fake::GitHubRepo up;
    up.owner = "octo";
    up.name = repo;
    github_.AddRepo(up);
    if (!withFork) return;
    fake::GitHubRepo f;
    f.owner = kForkOwner;
    f.name = repo;
    f.fork = true;
    f.defaultBranch = forkDefault;
    f.parent = "octo/" + repo;
    github_.AddRepo(f);
  }

  // A mirror record of octo/<repo>, read from the local source (through a
  // link of its own, as source URLs are unique), stored as the API would.
  store::Mirror create(const Engine& e, const std::string& repo = "hello",
                       bool releasesBackup = false) {
    const std::string link = dir_.Sub("source-" + repo);
    std::error_code ec;
    std::filesystem::create_directory_symlink(src_.path(), link, ec);
    store::Mirror m;
    m.SourceURL = link;
    m.Host = "github.com";
    m.Owner = "octo";
    m.Repo = repo;
    m.Name = repo;
    m.IntervalSeconds = 3600;
    m.ReleasesBackup = releasesBackup;
    m.Enabled = true;
    m.LocalPath = e.LocalPath(m.Owner, m.Repo);
    EXPECT_TRUE(store_->CreateMirror(m).ok());
    return m;
  }

  store::Mirror reload(int64_t id) { return testing::reloadMirror(*store_, id); }
  // Events of the mirror, oldest first.
  std::vector<Ev> events(int64_t id) { return testing::eventsOf(*store_, id); }

  // API requests to GitHub (git's left out) that match.
  std::vector<fake::FakeRequest> apiRequests(const std::string& method, const std::string& path) {
    std::vector<fake::FakeRequest> out;
    for (auto& r : github_.Requests()) {
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  std::string forkRepo(const std::string& name) {
    return forkRoot_.Sub(std::string(kForkOwner) + "/" + name + ".git");
  }
  std::string giteaRepo(const std::string& name) {
    return giteaRoot_.Sub("mirrors/" + name + ".git");
  }

  const core::Context bg_ = core::Context::Background();
  fake::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  fake::TempDir giteaRoot_, forkRoot_;
  fake::FakeGitea gitea_{"bot", "gitea-tok"};
  gitea::Client giteaClient_{gitea_.URL(), gitea_.user(), gitea_.token(), gitea_.org()};
  fake::FakeGitHub github_{kToken, kForkOwner};
  std::unique_ptr<github::Client> ghClient_ = github::Client::New(github_.URL(), kToken);
  fake::SourceRepo src_{dir_.Sub("src")};
};

}  // namespace mirror
