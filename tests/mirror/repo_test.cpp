#include "mirror/repo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/base64.h"
#include "core/log.h"
#include "gitea/client.h"
#include "support/fake_gitea.h"
#include "support/git_backend.h"
#include "support/git_fixtures.h"

namespace mirror {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const core::Context bg = core::Context::Background();

// Collects the process log for the life of the value.
class LogCapture {
 public:
  LogCapture() {
    core::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { core::SetLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> Containing(std::string_view text) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

store::Mirror mirrorOf(const std::string& source, const std::string& localPath) {
  store::Mirror m;
  m.ID = 1;
  m.SourceURL = source;
  m.Owner = "octo";
  m.Repo = "hello";
  m.Name = "hello";
  m.LocalPath = localPath;
  m.IntervalSeconds = 3600;
  return m;
}

RepoOptions fastOptions() {
  RepoOptions o;
  o.git.streamWait = 500ms;
  o.retryUnit = 10ms;
  return o;
}

std::string config(const std::string& repo, const std::string& key) {
  fake::CommandResult r = fake::TryGit(repo, {"config", "--get", key});
  std::string v = r.out;
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

class RepoTest : public ::testing::Test {
 protected:
  fake::TempDir dir_;
  fake::SourceRepo src_{dir_.Sub("src")};
  Repositories repos_{fastOptions()};
  store::Mirror m_ = mirrorOf(dir_.Sub("src"), dir_.Sub("data/mirrors/octo/hello.git"));

  void sync() {
    ASSERT_TRUE(repos_.ensureRepo(bg, m_).ok());
    auto st = repos_.fetch(bg, m_);
    ASSERT_TRUE(st.ok()) << st.status().message();
  }
};

TEST_F(RepoTest, EnsureRepoCreatesAndRestoresSettings) {
  ASSERT_TRUE(repos_.ensureRepo(bg, m_).ok());
  const std::string& p = m_.LocalPath;
  EXPECT_EQ(config(p, "core.bare"), "true");
  EXPECT_EQ(config(p, "remote.origin.url"), m_.SourceURL);
  EXPECT_EQ(config(p, "remote.origin.fetch"), "+refs/heads/*:refs/heads/*");
  EXPECT_EQ(config(p, "http.postBuffer"), "524288000");

  // A repository that exists keeps its objects and gets its settings back.
  fake::Git(p, {"config", "http.lowSpeedTime", "999"});
  fake::Git(p, {"config", "remote.origin.url", "https://elsewhere.invalid/x.git"});
  fake::Git(p, {"config", "custom.kept", "yes"});
  ASSERT_TRUE(repos_.ensureRepo(bg, m_).ok());
  EXPECT_EQ(config(p, "http.version"), "HTTP/1.1");
  EXPECT_EQ(config(p, "http.lowSpeedLimit"), "1000");
  EXPECT_EQ(config(p, "http.lowSpeedTime"), "60");
  EXPECT_EQ(config(p, "remote.origin.url"), m_.SourceURL);
  EXPECT_EQ(config(p, "custom.kept"), "yes");
}

TEST_F(RepoTest, EnsureRepoRefusesSourcesGitWouldTakeForOptions) {
  m_.SourceURL = "--upload-pack=touch /tmp/x";
  auto st = repos_.ensureRepo(bg, m_);
  EXPECT_EQ(st.message(), "invalid source url \"--upload-pack=touch /tmp/x\"");
  EXPECT_FALSE(fs::exists(m_.LocalPath));
}

TEST_F(RepoTest, FetchCopiesBranchesAndTagsOneToOneAndPrunes) {
  src_.Branch("feature");
  src_.Tag("v1");
  src_.Commit("second");
  src_.Tag("v2");
  sync();
  EXPECT_EQ(fake::Refs(m_.LocalPath), fake::Refs(src_.path()));
  EXPECT_EQ(fake::Refs(m_.LocalPath).size(), 4u);

  // Deleted branch and tag, a rewritten main, a new branch.
  src_.DeleteBranch("feature");
  src_.DeleteTag("v1");
  fake::Git(src_.path(), {"reset", "-q", "--hard", "HEAD~1"});
  src_.Commit("rewritten");
  src_.Branch("other");
  sync();
  EXPECT_EQ(fake::Refs(m_.LocalPath), fake::Refs(src_.path()));
  auto n = repos_.refCount(bg, m_.LocalPath);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
}

TEST_F(RepoTest, RefCountCoversBranchesAndTagsOnly) {
  fake::TempDir d;
  fake::Git("", {"init", "-q", "--bare", d.Sub("empty.git")});
  auto n = repos_.refCount(bg, d.Sub("empty.git"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);

  sync();
  fake::Git(m_.LocalPath, {"update-ref", "refs/notes/commits", "refs/heads/main"});
  n = repos_.refCount(bg, m_.LocalPath);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);

  auto bad = repos_.refCount(bg, d.Sub("missing.git"));
  EXPECT_EQ(bad.status().message().rfind("git: fatal: cannot change to", 0), 0u);
}

TEST_F(RepoTest, FetchRetriesOnlyTransientFailures) {
  struct Case {
    std::string name;
    std::string source;
    size_t retryLines;
  };
  // A port that refused a moment ago: curl says "Failed to connect".
  int closedPort;
  {
    fake::FakeHttpServer s([](const fake::FakeRequest&, fake::FakeResponse&) {});
    closedPort = s.port();
  }
  const Case cases[] = {
      {"refused connection", "http://127.0.0.1:" + std::to_string(closedPort) + "/o/r.git", 2},
      {"missing repository", dir_.Sub("nowhere"), 0},
  };
  for (const auto& c : cases) {
    LogCapture log;
    m_.SourceURL = c.source;
    ASSERT_TRUE(repos_.ensureRepo(bg, m_).ok());
    auto st = repos_.fetch(bg, m_);
    EXPECT_FALSE(st.ok()) << c.name;
    auto lines = log.Containing("fetch attempt");
    ASSERT_EQ(lines.size(), c.retryLines) << c.name;
    if (c.retryLines == 2) {
      EXPECT_NE(lines[0].find("ferncot: mirror octo/hello fetch attempt 1 failed (git: "),
                std::string::npos);
      EXPECT_NE(lines[0].find("Failed to connect"), std::string::npos);
      EXPECT_NE(lines[0].find("), retrying in 10ms"), std::string::npos);
      EXPECT_NE(lines[1].find("fetch attempt 2 failed"), std::string::npos);
      EXPECT_NE(lines[1].find("retrying in 40ms"), std::string::npos);
    }
  }
}

TEST_F(RepoTest, FetchStopsWaitingWhenTheContextEnds) {
  int closedPort;
  {
    fake::FakeHttpServer s([](const fake::FakeRequest&, fake::FakeResponse&) {});
    closedPort = s.port();
  }
  RepoOptions o = fastOptions();
  o.retryUnit = 5s;
  Repositories repos(o);
  m_.SourceURL = "http://127.0.0.1:" + std::to_string(closedPort) + "/o/r.git";
  ASSERT_TRUE(repos.ensureRepo(bg, m_).ok());
  auto [ctx, cancel] = core::Context::WithTimeout(bg, 500ms);
  auto start = std::chrono::steady_clock::now();
  auto st = repos.fetch(ctx, m_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(st.status().message().find("Failed to connect"), std::string::npos)
      << st.status().message();
}

TEST_F(RepoTest, RepairHeadPointsAtTheSourceDefaultBranch) {
  fake::TempDir d;
  fake::SourceRepo trunkSrc(d.Sub("trunk-src"), "trunk");
  trunkSrc.Branch("zzz");
  m_.SourceURL = trunkSrc.path();
  // A fresh bare repository names the branch init chose, which the
  // source need not have.
  fake::Git("", {"-c", "init.defaultBranch=master", "init", "-q", "--bare", m_.LocalPath});
  sync();
  auto refs = repos_.listRefs(bg, m_.LocalPath);
  ASSERT_TRUE(refs.ok());
  repos_.repairHead(bg, m_, *refs);
  EXPECT_EQ(repos_.headBranch(bg, m_.LocalPath), "trunk");

  // HEAD naming a branch that exists is left as it is.
  fake::Git(m_.LocalPath, {"symbolic-ref", "HEAD", "refs/heads/zzz"});
  repos_.repairHead(bg, m_, *refs);
  EXPECT_EQ(repos_.headBranch(bg, m_.LocalPath), "zzz");
}

TEST_F(RepoTest, StaleLocksAreRemovedSoTheNextFetchSucceeds) {
  sync();
  src_.Commit("more");
  src_.Tag("v9");
  const fs::path p = m_.LocalPath;
  const std::vector<fs::path> locks = {p / "refs/heads/main.lock", p / "refs/tags/v9.lock",
                                       p / "packed-refs.lock",     p / "shallow.lock",
                                       p / "config.lock",          p / "HEAD.lock"};
  for (const auto& f : locks) std::ofstream(f) << "stale\n";
  std::ofstream(p / "objects/keep.lock") << "not ours\n";

  EXPECT_FALSE(repos_.fetch(bg, m_).ok()) << "the planted locks should block git";
  LogCapture log;
  repos_.removeStaleLocks(m_);
  for (const auto& f : locks) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(p / "objects/keep.lock"));
  EXPECT_EQ(log.Containing("removed stale lock").size(), locks.size());
  sync();
  EXPECT_EQ(fake::Refs(m_.LocalPath), fake::Refs(src_.path()));
}

TEST(Repositories, FetchURL) {
  struct Case {
    std::string token, host, source, want;
  };
  const Case cases[] = {
      {"t0k", "github.com", "https://github.com/o/r.git",
       "https://x-access-token:t0k@github.com/o/r.git"},
      {"a/b@c", "github.com", "https://github.com/o/r.git",
       "https://x-access-token:a/b@c@github.com/o/r.git"},
      {"", "github.com", "https://github.com/o/r.git", "https://github.com/o/r.git"},
      {"t0k", "gitlab.com", "https://gitlab.com/o/r.git", "https://gitlab.com/o/r.git"},
      {"t0k", "GitHub.com", "https://GitHub.com/o/r.git", "https://GitHub.com/o/r.git"},
      {"t0k", "github.com", "http://github.com/o/r.git", "http://github.com/o/r.git"},
  };
  for (const auto& c : cases) {
    RepoOptions o;
    o.githubToken = c.token;
    Repositories repos(o);
    store::Mirror m;
    m.Host = c.host;
    m.SourceURL = c.source;
    EXPECT_EQ(repos.fetchURL(m), c.want);
  }
}

TEST(Repositories, RedactRemovesEveryFormOfEveryToken) {
  const std::string gh = "gh p/a:ss@w?rd";
  const std::string gt = "gi+tea/t@k";
  gitea::Client g("http://127.0.0.1:1", "bot", gt, "mirrors");
  RepoOptions o;
  o.githubToken = gh;
  o.gitea = &g;
  Repositories repos(o);
  const std::vector<std::string> forms = {
      gh,
      gitea::QueryEscape(gh),
      core::EncodeBase64("x-access-token:" + gh),
      gt,
      gitea::QueryEscape(gt),
      g.BasicAuth(),
      g.PushURL("r"),
  };
  for (const auto& f : forms) {
    std::string out = repos.redact("before " + f + " after");
    EXPECT_EQ(out.find(gh), std::string::npos) << out;
    EXPECT_EQ(out.find(gt), std::string::npos) << out;
    EXPECT_EQ(out.find(gitea::QueryEscape(gt)), std::string::npos) << out;
    EXPECT_NE(out.find("***"), std::string::npos) << out;
  }
  EXPECT_EQ(repos.redact(g.PushURL("r")), "http://bot:***@127.0.0.1:1/mirrors/r.git");

  Repositories none{RepoOptions{}};
  EXPECT_EQ(none.redact("nothing to hide"), "nothing to hide");
}

class PushTest : public RepoTest {
 protected:
  void SetUp() override {
    gitea_.SetGitHandler([this](const fake::FakeRequest& r, fake::FakeResponse& w) {
      // Looked at while git is talking to the server: no process may show
      // the token in its arguments.
      if (!fake::ProcessesWith(gitea_.token()).empty()) leaked_ = true;
      if (refuseGit_) {
        w.status = 403;
        w.body = "refused";
        return;
      }
      handler_(r, w);
    });
    o_.gitea = &client_;
  }

  fake::TempDir giteaRoot_;
  fake::FakeGitea gitea_{"bot", "tok-" + std::to_string(getpid()) + "-p@ss/w:rd"};
  fake::FakeHttpServer::Handler handler_ = fake::GiteaGitHandler(gitea_, giteaRoot_.path());
  gitea::Client client_{gitea_.URL(), gitea_.user(), gitea_.token(), gitea_.org()};
  RepoOptions o_ = fastOptions();
  std::atomic<bool> leaked_{false};
  std::atomic<bool> refuseGit_{false};
};

TEST_F(PushTest, MirrorPushesOverHttpAndSetsTheDefaultBranch) {
  src_.Branch("feature");
  src_.Tag("v1");
  Repositories repos(o_);
  ASSERT_TRUE(repos.ensureRepo(bg, m_).ok());
  ASSERT_TRUE(repos.fetch(bg, m_).ok());
  auto refs = repos.listRefs(bg, m_.LocalPath);
  ASSERT_TRUE(refs.ok());
  repos.repairHead(bg, m_, *refs);
  auto st = repos.push(bg, m_);
  ASSERT_TRUE(st.ok()) << st.message();
  const std::string target = giteaRoot_.Sub("mirrors/hello.git");
  EXPECT_EQ(fake::Refs(target), fake::Refs(src_.path()));
  ASSERT_TRUE(gitea_.Repo("mirrors", "hello").has_value());
  EXPECT_EQ(gitea_.Repo("mirrors", "hello")->defaultBranch, "main");
  EXPECT_FALSE(leaked_) << "the Gitea token was visible in a process's arguments";

  // A mirror push deletes what the source lost.
  src_.DeleteBranch("feature");
  ASSERT_TRUE(repos.fetch(bg, m_).ok());
  ASSERT_TRUE(repos.push(bg, m_).ok());
  EXPECT_EQ(fake::Refs(target), fake::Refs(src_.path()));
}

TEST_F(PushTest, FailuresOfEachStep) {
  Repositories repos(o_);
  ASSERT_TRUE(repos.ensureRepo(bg, m_).ok());
  ASSERT_TRUE(repos.fetch(bg, m_).ok());

  gitea_.ForceStatus(fake::FakeGitea::Route::kGet, 500, "", 1);
  EXPECT_EQ(repos.push(bg, m_).message(), "gitea get repo hello: 500 Internal Server Error");

  refuseGit_ = true;
  auto st = repos.push(bg, m_);
  EXPECT_EQ(st.message().rfind("git: fatal: unable to access 'http://127.0.0.1:", 0), 0u)
      << st.message();
  refuseGit_ = false;

  // A failing default-branch update is only logged.
  LogCapture log;
  gitea_.ForceStatus(fake::FakeGitea::Route::kEdit, 422, "", 1);
  EXPECT_TRUE(repos.push(bg, m_).ok());
  EXPECT_EQ(log.Containing("ferncot: set default branch hello: gitea set default branch hello: 422")
                .size(),
            1u);
}

}  // namespace
}  // namespace mirror
