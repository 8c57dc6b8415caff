#include "api/source.h"

#include <gtest/gtest.h>

namespace api {
namespace {

struct SourceCase {
  std::string input;
  std::string host, owner, repo, url;
};

TEST(ParseSource, AcceptedForms) {
  const SourceCase cases[] = {
      // scp-like form, with and without .git
      {"git@H:O/R.git", "H", "O", "R", "https://H/O/R.git"},
      {"git@H:O/R", "H", "O", "R", "https://H/O/R.git"},
      {"git@github.com:group/sub/O/R.git", "github.com", "O", "R", "https://github.com/O/R.git"},
      // http(s): scheme kept, user info, port kept, leading segments and query dropped
      {"https://H/O/R", "H", "O", "R", "https://H/O/R.git"},
      {"https://user:secret@H:8443/G/O/R.git?x=1#frag", "H:8443", "O", "R",
       "https://H:8443/O/R.git"},
      {"http://H/O/R", "H", "O", "R", "http://H/O/R.git"},
      {"  https://H/O/R.git\n", "H", "O", "R", "https://H/O/R.git"},
      // the path is percent-decoded before it is split
      {"https://H/O/my%20repo", "H", "O", "my repo", "https://H/O/my repo.git"},
      {"https://H/G%2FO/R", "H", "O", "R", "https://H/O/R.git"},
      {"https://[::1]:3000/O/R", "[::1]:3000", "O", "R", "https://[::1]:3000/O/R.git"},
      // what a lenient URL reader takes beyond RFC 3986
      {"https://H/O/my repo", "H", "O", "my repo", "https://H/O/my repo.git"},
      {"https://H/{O}/R^", "H", "{O}", "R^", "https://H/{O}/R^.git"},
      {"https://H/O\\R", "H", "O", "R", "https://H/O/R.git"},
      {"https://me@corp:p@ss@H/O/R", "H", "O", "R", "https://H/O/R.git"},
      {"https://H/O/R?q=%zz&x=a b", "H", "O", "R", "https://H/O/R.git"},
      {"https://H/O/R#a#b", "H", "O", "R", "https://H/O/R.git"},
      {"https://bücher.example/O/R", "bücher.example", "O", "R", "https://bücher.example/O/R.git"},
      {"https://H/O/Ré", "H", "O", "Ré", "https://H/O/Ré.git"},
      // what would give the canonical URL a query, fragment or escape is escaped
      {"https://H/O/R%3Fx", "H", "O", "R?x", "https://H/O/R%3Fx.git"},
      {"git@H:O/R#1", "H", "O", "R#1", "https://H/O/R%231.git"},
      {"git@H:O/R%41", "H", "O", "R%41", "https://H/O/R%2541.git"},
      // slashes after .git do not leave .git in the name
      {"https://H/O/R.git/", "H", "O", "R", "https://H/O/R.git"},
      // local sources keep the trimmed input as their URL
      {"/srv/git/O/R.git", "", "O", "R", "/srv/git/O/R.git"},
      {"file:///srv/git/O/R", "", "O", "R", "file:///srv/git/O/R"},
      {" /srv/git/O/R.git ", "", "O", "R", "/srv/git/O/R.git"},
      {"C:\\repos\\O\\R.git", "", "O", "R", "C:\\repos\\O\\R.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    auto s = parseSource(c.input);
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->owner, c.owner);
    EXPECT_EQ(s->repo, c.repo);
    EXPECT_EQ(s->sourceURL, c.url);
  }
}

TEST(ParseSource, RejectedForms) {
  const std::string inputs[] = {
      "git@H:R",
      "git@H",
      "git@:O/R",
      "https://H/R",
      "https:///O/R",
      "ssh://git@H/O/R",
      "git://H/O/R",
      "HTTPS://H/O/R",
      "O/R",
      "",
      "   ",
      "/R.git",
      "file://R",
      // control characters, bad escapes, a bad port or user info
      "https://H/O/R\x01",
      "https://H/O/\x7fR",
      "https://H/O/%zz",
      "https://H/O/R#%zz",
      "https://H:80x/O/R",
      "https://u s@H/O/R",
      "https://H /O/R",
      // control characters in the other forms too: git would get a
      // different argument than the stored source
      "git@H:O/R.git\x01",
      std::string("git@H:O/R\0x", 11),
      "/srv/git/O\t/R",
      "file:///srv/git/O/R\x7f",
      "https://H/O/R%00x",
      // hosts whose canonical URL would name another host
      "git@H/x:O/R",
      "git@u@H:O/R",
      "https://H%2Fx/O/R",
  };
  for (const auto& in : inputs) {
    auto s = parseSource(in);
    ASSERT_FALSE(s.ok()) << in;
    EXPECT_EQ(s.status().message(), "invalid source url") << in;
  }
}

TEST(SplitRepo, Paths) {
  struct Case {
    std::string path, owner, repo;  // owner empty: invalid
  };
  const Case cases[] = {
      {"O/R", "O", "R"},
      {"/O/R.git", "O", "R"},
      {"a/b/c/O/R", "O", "R"},
      {"\\\\O\\R\\", "O", "R"},
      {"O//R", "O", "R"},
      {" O/R.git ", "O", "R"},
      {"O/R.git.git", "O", "R.git"},
      {"O/R.git//", "O", "R"},
      {"O/.git", "", ""},
      {"R", "", ""},
      {"R.git", "", ""},
      {".git", "", ""},
      {"///", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path: " + c.path);
    auto r = splitRepo(c.path);
    if (c.owner.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), "invalid source url");
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->owner, c.owner);
    EXPECT_EQ(r->repo, c.repo);
  }
}

TEST(UniqueName, FirstFreeCandidate) {
  struct Case {
    std::vector<std::string> taken;
    std::string want;
  };
  const Case cases[] = {
      {{}, "R"},
      {{"X", "r"}, "R"},  // compared case-sensitively
      {{"R"}, "R-O"},
      {{"R", "R-O"}, "R-O-2"},
      {{"R", "R-O", "R-O-2", "R-O-3"}, "R-O-4"},
      {{"R", "R-O-2"}, "R-O"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uniqueName("R", "O", c.taken), c.want);
  }
}

TEST(UniqueLocalPath, FreeVariantBeforeGitEnding) {
  const std::string p = "data/mirrors/x/r.git";
  EXPECT_EQ(uniqueLocalPath(p, {}), p);
  EXPECT_EQ(uniqueLocalPath(p, {"data/mirrors/y/r.git"}), p);
  EXPECT_EQ(uniqueLocalPath(p, {p}), "data/mirrors/x/r-2.git");
  EXPECT_EQ(uniqueLocalPath(p, {p, "data/mirrors/x/r-2.git"}), "data/mirrors/x/r-3.git");
  EXPECT_EQ(uniqueLocalPath("a/r", {"a/r"}), "a/r-2");
}

}  // namespace
}  // namespace api
