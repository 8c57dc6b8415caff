#include "mirror/paths.h"

#include <gtest/gtest.h>

#include "mirror/engine.h"

namespace mirror {
namespace {

TEST(Sanitize, OneSafeComponent) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"my repo!", "my-repo"},
      {"a/b", "a-b"},
      {"..", "repo"},
      {"", "repo"},
      {"--x--", "x"},
      {".git", "git"},
      {"\xe4\xbb\x93\xe5\xba\x93", "repo"},   // only non-ASCII letters
      {"a\xe4\xbb\x93\xe5\xba\x93z", "a-z"},  // a run of them is one "-"
      {"Foo_Bar.js", "Foo_Bar.js"},
      {"a  //  b", "a-b"},
      {"../../etc", "etc"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(sanitize(in), want) << in;
}

TEST(LocalPath, SanitizedUnderMirrors) {
  struct Case {
    std::string dataDir, owner, repo, want;
  };
  const Case cases[] = {
      {"data", "octo", "hello.world", "data/mirrors/octo/hello.world.git"},
      {"/srv/ferncot/", "a b", "..", "/srv/ferncot/mirrors/a-b/repo.git"},
      {"./data", "..", "x", "data/mirrors/repo/x.git"},
  };
  for (const auto& c : cases) {
    EngineOptions o;
    o.dataDir = c.dataDir;
    Engine e(o);
    EXPECT_EQ(e.LocalPath(c.owner, c.repo), c.want);
  }
}

// A path another node stored under its data directory, under this node's.
TEST(UnderDataDir, KeepsThePlaceUnderTheArea) {
  struct Case {
    std::string stored, dataDir, area;
    int keep;
    std::string want;
  };
  const Case cases[] = {
      {"/srv/a/data/mirrors/octo/hello.git", "/srv/b/data", "mirrors", 2,
       "/srv/b/data/mirrors/octo/hello.git"},
      {"data/mirrors/octo/hello-2.git", "/var/lib/ferncot", "mirrors", 2,
       "/var/lib/ferncot/mirrors/octo/hello-2.git"},
      {"/a//mirrors/octo/hello.git/", "data", "mirrors", 2, "data/mirrors/octo/hello.git"},
      {"/a/releases/o/r/v1.0/x.tgz", "/b", "releases", 4, "/b/releases/o/r/v1.0/x.tgz"},
      {"hello.git", "/b", "mirrors", 2, "hello.git"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(underDataDir(c.stored, c.dataDir, c.area, c.keep), c.want) << c.stored;
  }
}

}  // namespace
}  // namespace mirror
