// What git fetch reports about the refs it moved, as the sync run's fetch
// runs it.
#include "mirror/fetch_report.h"

#include <gtest/gtest.h>

#include "mirror/repo.h"
#include "support/git_fixtures.h"

namespace mirror {
namespace {

using namespace std::chrono_literals;
using Move = FetchReport::Move;

const core::Context bg = core::Context::Background();

std::string revParse(const std::string& repo, const std::string& rev) {
  std::string id = fake::Git(repo, {"rev-parse", rev});
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// The user's configuration may ask for a compact report and for no
// forced-update check, in which git reports a forced update as a
// fast-forward; the fetch's command line overrides both.
TEST(FetchReport, TellsFastForwardsFromForcedUpdatesInARealFetch) {
  fake::TempDir dir;
  fake::SourceRepo src(dir.Sub("src"));
  for (const char* b : {"ff", "forced", "gone", "same"}) src.Branch(b);
  src.Tag("t1");
  store::Mirror m;
  m.SourceURL = src.path();
  m.LocalPath = dir.Sub("bare.git");
  RepoOptions o;
  o.git.streamWait = 500ms;
  Repositories repos(o);
  ASSERT_TRUE(repos.ensureRepo(bg, m).ok());
  ASSERT_TRUE(repos.fetch(bg, m).ok());
  fake::Git(m.LocalPath, {"config", "fetch.output", "compact"});
  fake::Git(m.LocalPath, {"config", "fetch.showForcedUpdates", "false"});

  const std::string ffOld = revParse(src.path(), "ff"), forcedOld = ffOld;
  src.Checkout("ff");
  src.Commit("ahead");
  src.Checkout("forced");
  fake::Git(src.path(), {"commit", "-q", "--amend", "--allow-empty", "-m", "rewritten"});
  src.Checkout("main");
  src.DeleteBranch("gone");
  src.Branch("fresh");
  auto report = repos.fetch(bg, m);
  ASSERT_TRUE(report.ok()) << report.status().message();
  const std::string ffNew = revParse(src.path(), "ff"), forcedNew = revParse(src.path(), "forced");
  ASSERT_NE(forcedNew, forcedOld);

  FetchReport r = FetchReport::Parse(*report);
  EXPECT_EQ(r.lines().size(), 4u) << *report;  // ff, forced, gone, fresh
  EXPECT_EQ(r.BranchMove("refs/heads/ff", ffOld, ffNew), Move::kFastForward) << *report;
  EXPECT_EQ(r.BranchMove("refs/heads/forced", forcedOld, forcedNew), Move::kForced) << *report;
  // Only an answer beyond doubt: ids that do not match, a branch the
  // report does not name, a name that is no branch.
  EXPECT_EQ(r.BranchMove("refs/heads/ff", forcedNew, ffNew), Move::kUnknown);
  EXPECT_EQ(r.BranchMove("refs/heads/same", ffOld, ffNew), Move::kUnknown);
  EXPECT_EQ(r.BranchMove("refs/tags/ff", ffOld, ffNew), Move::kUnknown);
}

TEST(FetchReport, StrictLines) {
  const std::string a(40, 'a'), b(40, 'b');
  struct Case {
    std::string name, text;
    Move want;  // for refs/heads/x moving from a to b
  };
  const Case cases[] = {
      {"fast-forward", "   aaaaaaa..bbbbbbb  x          -> x\n", Move::kFastForward},
      {"forced", " + aaaaaaa...bbbbbbb x          -> x  (forced update)\n", Move::kForced},
      {"longer abbreviations", "   aaaaaaaaaaaa..bbbbbbbbbbbb x -> x\r\n", Move::kFastForward},
      {"among other lines",
       "From /src\n * [new branch]      y          -> y\n   aaaaaaa..bbbbbbb x -> x\nwarning: "
       "x\n",
       Move::kFastForward},
      {"fast-forward flag with the forced summary", "   aaaaaaa...bbbbbbb x -> x\n",
       Move::kUnknown},
      {"forced flag with the fast-forward summary", " + aaaaaaa..bbbbbbb x -> x\n", Move::kUnknown},
      {"compact form", "   aaaaaaa..bbbbbbb x -> *\n", Move::kUnknown},
      {"ids of another move", "   aaaaaaa..ccccccc x -> x\n", Move::kUnknown},
      {"too short an abbreviation", "   aaa..bbb x -> x\n", Move::kUnknown},
      {"upper-case hex", "   AAAAAAA..BBBBBBB x -> x\n", Move::kUnknown},
      {"rejected", " ! aaaaaaa..bbbbbbb x -> x  (non-fast-forward)\n", Move::kUnknown},
      {"two lines for the name", "   aaaaaaa..bbbbbbb x -> x\n t [tag update]      x -> x\n",
       Move::kUnknown},
      {"garbage after the name", "   aaaaaaa..bbbbbbb x -> x trailing\n", Move::kUnknown},
      {"no arrow", "   aaaaaaa..bbbbbbb x x\n", Move::kUnknown},
      {"another flag", " ? aaaaaaa..bbbbbbb x -> x\n", Move::kUnknown},
      {"nothing", "", Move::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FetchReport::Parse(c.text).BranchMove("refs/heads/x", a, b), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mirror
