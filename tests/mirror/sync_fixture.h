// The engine's sync runs against real git, a real store and the stand-in
// Gitea: the fixture shared by the run tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gitea/client.h"
#include "mirror/engine.h"
#include "store/store.h"
#include "stored.h"
#include "support/fake_gitea.h"
#include "support/git_backend.h"
#include "support/git_fixtures.h"

namespace mirror::testing {

using namespace std::chrono_literals;

inline const core::Context bg = core::Context::Background();

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(dir_.Sub("ferncot.db"));
    ASSERT_TRUE(st.ok()) << st.status().message();
    store_ = std::move(st).value();
    gitea_.SetGitHandler(fake::GiteaGitHandler(gitea_, giteaRoot_.path()));
  }

  EngineOptions options(bool withGitea = true) {
    EngineOptions o;
    o.store = store_.get();
    o.dataDir = dir_.Sub("data");
    o.gitea = withGitea ? &giteaClient_ : nullptr;
    o.lockWait = 5s;
    o.runLimit = 20s;
    o.retryUnit = 10ms;
    o.streamWait = 500ms;
    return o;
  }

  // A mirror record of the source at path, stored as the API would.
  store::Mirror create(const Engine& e, const std::string& source, const std::string& repo,
                       std::string host = "") {
    store::Mirror m;
    m.SourceURL = source;
    m.Host = std::move(host);
    m.Owner = "octo";
    m.Repo = repo;
    m.Name = repo;
    m.IntervalSeconds = 3600;
    m.Enabled = true;
    m.LocalPath = e.LocalPath(m.Owner, m.Repo);
    EXPECT_TRUE(store_->CreateMirror(m).ok());
    return m;
  }

  store::Mirror reload(int64_t id) { return reloadMirror(*store_, id); }
  // Events of the mirror, oldest first.
  std::vector<Ev> events(int64_t id) { return eventsOf(*store_, id); }

  std::string giteaRepo(const std::string& name) {
    return giteaRoot_.Sub("mirrors/" + name + ".git");
  }

  fake::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  fake::TempDir giteaRoot_;
  fake::FakeGitea gitea_{"bot", "gitea-tok"};
  gitea::Client giteaClient_{gitea_.URL(), gitea_.user(), gitea_.token(), gitea_.org()};
  fake::SourceRepo src_{dir_.Sub("src"), "trunk"};
};

}  // namespace mirror::testing
