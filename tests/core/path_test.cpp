#include "core/path.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace core {
namespace {

TEST(CleanPath, LexicalRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"data//mirrors/./a/", "data/mirrors/a"},
      {"/a/../../b", "/b"},
      {"../data/x/..", "../data"},
      {"./", "."},
      {"", "."},
      // ".." above a relative start stays, above the root it goes.
      {"a/../..", ".."},
      {"../../a/../b", "../../b"},
      {"/..", "/"},
      {"//", "/"},
      // Names that only begin with dots are names.
      {"a/.b/..c/...", "a/.b/..c/..."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace core
