// No history lost to a force-push: runs against real git whose sources
// rewrite, move and delete refs between runs.
#include "mirror/history.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mirror/repo.h"
#include "support/scrape.h"
#include "sync_fixture.h"

namespace mirror {
namespace {

namespace fs = std::filesystem;
using namespace mirror::testing;

std::string rev(const std::string& repo, const std::string& name) {
  std::string id = fake::Git(repo, {"rev-parse", name});
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// The kept refs of a repository: name -> object id.
std::map<std::string, std::string> keptRefs(const std::string& repo) {
  std::map<std::string, std::string> out;
  std::istringstream lines(fake::Git(
      repo, {"for-each-ref", "--format=%(refname) %(objectname)", std::string(kKeptNamespace)}));
  for (std::string line; std::getline(lines, line);) {
    out[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  }
  return out;
}

bool hasObject(const std::string& repo, const std::string& id) {
  return fake::TryGit(repo, {"cat-file", "-e", id}).status == 0;
}

class HistoryRunTest : public SyncTest {
 protected:
  std::vector<store::HistoryEntry> history(int64_t id) {
    auto list = store_->ListHistory(id);
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<store::HistoryEntry>{};
  }
};

// The source rewrites its branch, moves a tag and deletes a branch between
// two runs; the bare repository's packs are old and git's automatic gc is
// due at the next fetch, so a fetch that ran it would prune the old
// commits at once. They stay reachable here and on Gitea, also after an
// aggressive gc that prunes everything unreachable on both sides.
TEST_F(HistoryRunTest, ForcePushTagMoveAndDeletionLoseNothing) {
  src_.Commit("two");
  src_.Commit("three");
  for (const char* b : {"side", "keep-1", "keep-2", "keep-3"}) src_.Branch(b);
  src_.Tag("v1");
  Engine e(options());
  store::Mirror m = create(e, src_.path(), "hello");
  e.Sync(bg, m);
  ASSERT_EQ(reload(m.ID).LastError, "");
  const std::string bare = m.LocalPath, target = giteaRepo("hello");
  const std::string oldTrunk = rev(src_.path(), "trunk"), oldSide = rev(src_.path(), "side"),
                    oldTag = rev(src_.path(), "refs/tags/v1");

  fake::Git(bare, {"repack", "-q", "-a", "-d"});
  for (const auto& f : fs::recursive_directory_iterator(bare + "/objects")) {
    if (f.is_regular_file()) {
      fs::last_write_time(f.path(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 60));
    }
  }
  for (auto [key, value] : {std::pair{"gc.auto", "1"},
                            {"gc.autoPackLimit", "1"},
                            {"gc.autoDetach", "false"},
                            {"fetch.unpackLimit", "1"}}) {
    fake::Git(bare, {"config", key, value});
  }

  fake::Git(src_.path(), {"reset", "-q", "--hard", "HEAD~2"});
  src_.Commit("rewritten");
  src_.DeleteBranch("side");
  src_.DeleteTag("v1");
  src_.Tag("v1");
  e.Sync(bg, reload(m.ID));

  store::Mirror got = reload(m.ID);
  EXPECT_EQ(got.LastError, "");
  EXPECT_EQ(got.LastRefCount, 5);  // branches and tags only: trunk, keep-1..3, v1
  auto kept = history(m.ID);
  ASSERT_EQ(kept.size(), 3u);
  const std::string dir = kept[0].KeptRef.substr(0, kept[0].KeptRef.find("/refs/heads/") + 1);
  ASSERT_TRUE(keptAt(kept[0].KeptRef).has_value()) << kept[0].KeptRef;
  struct Want {
    std::string ref, old, now;
  };
  const Want want[] = {{"refs/heads/side", oldSide, ""},
                       {"refs/heads/trunk", oldTrunk, rev(src_.path(), "trunk")},
                       {"refs/tags/v1", oldTag, rev(src_.path(), "refs/tags/v1")}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(kept[i].Ref, want[i].ref);
    EXPECT_EQ(kept[i].KeptRef, dir + want[i].ref);
    EXPECT_EQ(kept[i].Old, want[i].old);
    EXPECT_EQ(kept[i].New, want[i].now);
  }
  EXPECT_EQ(events(m.ID),
            (std::vector<Ev>{{"info", "history_kept",
                              "kept overwritten refs under " + dir + ": refs/heads/side " +
                                  oldSide.substr(0, 7) + " -> deleted, refs/heads/trunk " +
                                  oldTrunk.substr(0, 7) + " -> " + want[1].now.substr(0, 7) +
                                  ", refs/tags/v1 " + oldTag.substr(0, 7) + " -> " +
                                  want[2].now.substr(0, 7)}}));

  EXPECT_EQ(fake::Refs(target), fake::Refs(src_.path()));
  for (const std::string& repo : {bare, target}) {
    SCOPED_TRACE(repo);
    fake::Git(repo, {"gc", "-q", "--prune=now", "--aggressive"});
    std::map<std::string, std::string> refs = keptRefs(repo);
    ASSERT_EQ(refs.size(), 3u);
    for (const auto& w : want) EXPECT_EQ(refs[dir + w.ref], w.old) << w.ref;
    EXPECT_TRUE(hasObject(repo, oldTag));
    // the rewritten commits with all their history
    EXPECT_EQ(fake::Git(repo, {"rev-list", "--count", dir + "refs/heads/trunk"}), "3\n");
  }

  // Nothing more happens in a run after that: nothing new is kept.
  e.Sync(bg, reload(m.ID));
  EXPECT_EQ(history(m.ID).size(), 3u);
  EXPECT_EQ(events(m.ID).size(), 1u);
}

// Kept refs older than the configured time go, here and, through the
// mirror push, on Gitea; their entries go with them.
TEST_F(HistoryRunTest, ExpiredKeptRefsGoHereAndOnGitea) {
  for (const char* b : {"side", "keep-1", "keep-2", "keep-3"}) src_.Branch(b);
  Engine keepAll(options());
  store::Mirror m = create(keepAll, src_.path(), "hello");
  keepAll.Sync(bg, m);
  const std::string bare = m.LocalPath, target = giteaRepo("hello");
  const std::string old = "refs/ferncot/overwritten/20000101T000000Z/refs/heads/side";
  fake::Git(bare, {"update-ref", old, "trunk"});
  store::HistoryEntry planted;
  planted.Ref = "refs/heads/side";
  planted.KeptRef = old;
  planted.Old = rev(bare, "trunk");
  planted.At = *core::ParseRFC3339("2000-01-01T00:00:00Z");
  ASSERT_TRUE(store_->AddHistory(m.ID, {planted}).ok());
  src_.DeleteBranch("side");
  keepAll.Sync(bg, reload(m.ID));
  ASSERT_EQ(keptRefs(target).size(), 2u);
  ASSERT_EQ(history(m.ID).size(), 2u);

  EngineOptions o = options();
  o.historyKeep = std::chrono::hours(24);
  Engine e(o);
  e.Sync(bg, reload(m.ID));
  EXPECT_EQ(reload(m.ID).LastError, "");
  auto left = history(m.ID);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].KeptRef, old);
  const std::map<std::string, std::string> want = {{left[0].KeptRef, left[0].Old}};
  EXPECT_EQ(keptRefs(bare), want);
  EXPECT_EQ(keptRefs(target), want);
}

// When the old values cannot be kept, nothing is pushed: the push would
// overwrite the only other copy. The next run keeps them and pushes.
TEST_F(HistoryRunTest, HistoryThatCannotBeKeptHoldsThePushBack) {
  Engine e(options());
  store::Mirror m = create(e, src_.path(), "hello");
  e.Sync(bg, m);
  const std::string bare = m.LocalPath, target = giteaRepo("hello");
  const std::string oldTrunk = rev(src_.path(), "trunk");
  // A ref where the kept namespace's directory must go.
  fake::Git(bare, {"update-ref", "refs/ferncot/overwritten", "trunk"});
  fake::Git(src_.path(), {"commit", "-q", "--amend", "--allow-empty", "-m", "rewritten"});
  e.Sync(bg, reload(m.ID));
  store::Mirror got = reload(m.ID);
  auto evs = events(m.ID);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, "history_failed");
  EXPECT_EQ(evs[0].level, "error");
  EXPECT_EQ(evs[0].message, got.LastError);
  EXPECT_EQ(got.LastError.rfind("git: ", 0), 0u) << got.LastError;
  EXPECT_EQ(rev(target, "trunk"), oldTrunk);
  EXPECT_TRUE(history(m.ID).empty());

  fake::Git(bare, {"update-ref", "-d", "refs/ferncot/overwritten"});
  e.Sync(bg, reload(m.ID));
  EXPECT_EQ(reload(m.ID).LastError, "");
  auto kept = history(m.ID);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Old, oldTrunk);
  EXPECT_EQ(rev(target, kept[0].KeptRef), oldTrunk);
  EXPECT_EQ(rev(target, "trunk"), rev(src_.path(), "trunk"));
  evs = events(m.ID);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1].kind, "history_kept");
  EXPECT_EQ(evs[2].kind, "recovered");
}

// The git commands a run starts, by subcommand, counted with a stand-in
// `git` early on the search path that logs each start and runs the real
// one.
class GitCountTest : public HistoryRunTest {
 protected:
  void SetUp() override {
    HistoryRunTest::SetUp();
    const std::string real = fake::FindOnPath("git").value_or("");
    ASSERT_FALSE(real.empty());
    fs::create_directories(bin_.Sub("bin"));
    const std::string wrapper = bin_.Sub("bin/git");
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log_ << "'\nexec '" << real
                           << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    oldPath_ = getenv("PATH");
    setenv("PATH", (bin_.Sub("bin") + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  // The subcommands started since the last call, in order.
  std::vector<std::string> started() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string w;
      while (words >> w) {
        if (w == "-C" || w == "-c") {
          words >> w;
          continue;
        }
        out.push_back(w);
        break;
      }
    }
    fs::remove(log_);
    return out;
  }

  fake::TempDir bin_;
  const std::string log_ = bin_.Sub("git.log");
  std::string oldPath_;
};

TEST_F(GitCountTest, OnlyARunThatOverwritesStartsMoreGit) {
  src_.Branch("side");
  Engine e(options(false));
  store::Mirror m = create(e, src_.path(), "hello");
  const std::vector<std::string> setUp = {"config", "config", "config",
                                          "config", "config", "config"};
  auto then = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> plain = then(setUp, {"fetch", "for-each-ref"});
  const std::vector<std::string> kept = then(setUp, {"fetch", "update-ref", "for-each-ref"});
  struct Step {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> want;
    size_t kept;  // entries in the history afterwards
  };
  const Step steps[] = {
      // init chose another branch than the source's "trunk": HEAD is repaired
      {"first run", [] {}, then(then({"init"}, plain), {"ls-remote", "symbolic-ref"}), 0},
      {"unchanged", [] {}, plain, 0},
      {"fast-forward", [&] { src_.Commit("ahead"); }, plain, 0},
      {"new branch and tag",
       [&] {
         src_.Branch("new");
         src_.Tag("v1");
       },
       plain, 0},
      // the report settles the forced update without an ancestry check
      {"forced update",
       [&] {
         fake::Git(src_.path(), {"commit", "-q", "--amend", "--allow-empty", "-m", "x"});
       },
       kept, 1},
      {"deletion", [&] { src_.DeleteBranch("side"); }, kept, 2},
  };
  started();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    started();
    e.Sync(bg, reload(m.ID));
    EXPECT_EQ(reload(m.ID).LastError, "");
    EXPECT_EQ(started(), s.want);
    EXPECT_EQ(history(m.ID).size(), s.kept);
  }
}

// History itself, on a repository it sets up with the run's fetch.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* b : {"ff", "forced", "gone", "same"}) src_.Branch(b);
    src_.Tag("t1");
    m_.SourceURL = src_.path();
    m_.LocalPath = dir_.Sub("bare.git");
    ASSERT_TRUE(repos_.ensureRepo(bg, m_).ok());
    ASSERT_TRUE(repos_.fetch(bg, m_).ok());
  }

  // Moves every branch and tag of the source but "same" in every way there is.
  void rewriteSource() {
    src_.Checkout("ff");
    src_.Commit("ahead");
    src_.DeleteTag("t1");
    src_.Tag("t1");
    src_.Checkout("forced");
    fake::Git(src_.path(), {"commit", "-q", "--amend", "--allow-empty", "-m", "rewritten"});
    src_.Checkout("main");
    src_.DeleteBranch("gone");
  }

  static std::vector<std::string> refsOf(const std::vector<store::HistoryEntry>& kept) {
    std::vector<std::string> out;
    for (const auto& h : kept) out.push_back(h.Ref);
    return out;
  }

  fake::TempDir dir_;
  fake::SourceRepo src_{dir_.Sub("src")};
  store::Mirror m_;
  Repositories repos_{RepoOptions{"", nullptr, GitOptions{"", 500ms}, 10ms}};
};

// A run that ends between its fetch and keeping what the fetch overwrote
// (stopped, killed, the machine gone) leaves its note; the next run keeps
// it all. Without the fetch's report, ancestry decides about branches.
TEST_F(HistoryTest, ARunEndedAfterItsFetchLosesNothing) {
  const std::string before = rev(m_.LocalPath, "forced");
  {
    History stopped(repos_.git(), m_.LocalPath);
    ASSERT_TRUE(stopped.Begin(bg).ok());
    rewriteSource();
    ASSERT_TRUE(repos_.fetch(bg, m_).ok());
  }
  History next(repos_.git(), m_.LocalPath);
  ASSERT_TRUE(next.Begin(bg).ok());
  auto fetched = repos_.fetch(bg, m_);  // nothing left to fetch
  ASSERT_TRUE(fetched.ok());
  auto kept = next.Keep(bg, *fetched, core::Now());
  ASSERT_TRUE(kept.ok()) << kept.status().message();
  EXPECT_EQ(refsOf(*kept),
            (std::vector<std::string>{"refs/heads/forced", "refs/heads/gone", "refs/tags/t1"}));
  EXPECT_EQ(rev(m_.LocalPath, (*kept)[0].KeptRef), before);
  EXPECT_FALSE(fs::exists(m_.LocalPath + "/ferncot-fetch-refs"));

  // Kept once: the note went with the keeping.
  History after(repos_.git(), m_.LocalPath);
  ASSERT_TRUE(after.Begin(bg).ok());
  auto again = after.Keep(bg, "", core::Now());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

// Two runs in one second keep under two names; expiry goes by the time in
// the name.
TEST_F(HistoryTest, NamesStayUniqueAndExpireByTheirTime) {
  const core::Time t = *core::ParseRFC3339("2025-03-01T08:05:09Z");
  std::vector<std::string> names;
  for (int run = 0; run < 3; run++) {
    History h(repos_.git(), m_.LocalPath);
    ASSERT_TRUE(h.Begin(bg).ok());
    src_.Checkout("forced");
    fake::Git(src_.path(),
              {"commit", "-q", "--amend", "--allow-empty", "-m", "run " + std::to_string(run)});
    auto report = repos_.fetch(bg, m_);
    ASSERT_TRUE(report.ok());
    auto kept = h.Keep(bg, *report, t.AddSeconds(run == 2 ? 3600 : 0));
    ASSERT_TRUE(kept.ok()) << kept.status().message();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].At, t.AddSeconds(run == 2 ? 3600 : 0));
    names.push_back((*kept)[0].KeptRef);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "refs/ferncot/overwritten/20250301T080509Z/refs/heads/forced",
                       "refs/ferncot/overwritten/20250301T080509Z-2/refs/heads/forced",
                       "refs/ferncot/overwritten/20250301T090509Z/refs/heads/forced"}));
  EXPECT_EQ(keptAt(names[1]), t);

  History h(repos_.git(), m_.LocalPath);
  auto gone = h.Expire(bg, t.AddSeconds(1));
  ASSERT_TRUE(gone.ok()) << gone.status().message();
  std::vector<std::string> want = {names[0], names[1]};
  std::sort(gone->begin(), gone->end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*gone, want);
  auto left = keptRefs(m_.LocalPath);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, names[2]);
}

TEST(KeptNames, TimeInTheName) {
  struct Case {
    std::string name;
    std::optional<std::string> at;
  };
  const Case cases[] = {
      {"refs/ferncot/overwritten/20250301T080509Z/refs/heads/a", "2025-03-01T08:05:09Z"},
      {"refs/ferncot/overwritten/20250301T080509Z-12/refs/tags/x/y", "2025-03-01T08:05:09Z"},
      {"refs/ferncot/overwritten/20250301T080509Z-/refs/heads/a", std::nullopt},
      {"refs/ferncot/overwritten/20250301T080509/refs/heads/a", std::nullopt},
      {"refs/ferncot/overwritten/2025-03-01/refs/heads/a", std::nullopt},
      {"refs/ferncot/overwritten/20250301T080509Z", std::nullopt},
      {"refs/heads/20250301T080509Z/a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto at = keptAt(c.name);
    EXPECT_EQ(at.has_value(), c.at.has_value()) << c.name;
    if (at && c.at) {
      EXPECT_EQ(core::FormatStored(*at), *c.at) << c.name;
    }
  }
  EXPECT_EQ(keptStamp(*core::ParseRFC3339("2025-03-01T10:05:09.7+02:00")), "20250301T080509Z");
}

}  // namespace
}  // namespace mirror
