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

}  // namespace
}  // namespace mirror
