// Reading refs from a bare repository's files, checked against git itself.
#include "mirror/refs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/git_fixtures.h"

namespace mirror {
namespace {

// Every ref under refs/heads, refs/tags and refs/ferncot as git lists it.
RefMap gitRefs(const std::string& p) {
  RefMap refs;
  std::string out = fake::Git(p, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads",
                                  "refs/tags", "refs/ferncot"});
  auto parsed = parseRefList(out);
  EXPECT_TRUE(parsed.ok()) << parsed.status().message();
  return parsed.ok() ? *parsed : refs;
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class RefFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::MakeBareRepo(p_, 6, 2, 2);  // main, branch-1, branch-2, tags v1, v2 (annotated)
    fake::Git(p_, {"tag", "light", "main~3"});
    fake::Git(p_, {"pack-refs", "--all"});  // all packed, annotated tags with peeled lines
    // Loose refs beside the packed ones: one that overrides its packed
    // line, new nested ones, one in the kept namespace.
    fake::Git(p_, {"update-ref", "refs/heads/branch-1", "main~1"});
    fake::Git(p_, {"update-ref", "refs/heads/feature/deep/x", "main~2"});
    fake::Git(p_,
              {"update-ref", "refs/ferncot/overwritten/20250301T080509Z/refs/heads/a", "main~4"});
    fake::Git(p_, {"update-ref", "-d", "refs/heads/branch-2"});
  }

  fake::TempDir dir_;
  const std::string p_ = dir_.Sub("r.git");
};

TEST_F(RefFilesTest, ReadsWhatGitReads) {
  // What git skips or what holds no value of its own is not a ref here
  // either: a lock file, a name git refuses, a symbolic ref.
  write(p_ + "/refs/heads/main.lock", "0000000000000000000000000000000000000000\n");
  write(p_ + "/refs/heads/bad..name", "0000000000000000000000000000000000000000\n");
  fake::Git(p_, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
  RefMap want = gitRefs(p_);
  want.erase("refs/heads/alias");
  ASSERT_TRUE(want.count("refs/tags/v1") && want.count("refs/heads/feature/deep/x"));
  ASSERT_FALSE(want.count("refs/heads/branch-2"));

  auto got = readRefFiles(p_, {"refs/heads/", "refs/tags/", "refs/ferncot/"});
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, want);

  // Only the prefixes asked for.
  auto heads = readRefFiles(p_, {"refs/heads/"});
  ASSERT_TRUE(heads.ok());
  for (const auto& [name, id] : *heads) EXPECT_EQ(name.rfind("refs/heads/", 0), 0u) << name;
  EXPECT_EQ(heads->size(), 3u);  // main, branch-1, feature/deep/x

  fake::TempDir empty;
  fake::Git("", {"init", "-q", "--bare", empty.Sub("e.git")});
  auto none = readRefFiles(empty.Sub("e.git"), {"refs/heads/", "refs/tags/"});
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_TRUE(none->empty());
}

// A file the reader does not understand is an error, never a guess.
TEST_F(RefFilesTest, UnreadableFilesAreErrors) {
  struct Case {
    std::string name, file, text;
  };
  const Case cases[] = {
      {"loose ref that is no id", "refs/heads/odd", "not an id\n"},
      {"short id", "refs/heads/odd", "0123abcd\n"},
      {"packed line of another form", "packed-refs",
       "# pack-refs with: peeled fully-peeled sorted \nzzz refs/heads/x\n"},
      {"peeled line without its ref", "packed-refs", "^0123456789012345678901234567890123456789\n"},
      {"unterminated packed-refs", "packed-refs",
       "0123456789012345678901234567890123456789 refs/heads/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::TempDir d;
    const std::string p = d.Sub("r.git");
    fake::Git("", {"init", "-q", "--bare", p});
    write(p + "/" + c.file, c.text);
    EXPECT_FALSE(readRefFiles(p, {"refs/heads/", "refs/tags/"}).ok());
  }
}

TEST(RefNames, GitsRules) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"refs/heads/main", true},
      {"refs/ferncot/overwritten/20250301T080509Z-2/refs/tags/v1.0", true},
      {"refs/heads/feature/x-y_z", true},
      {"main", false},
      {"refs/heads/a..b", false},
      {"refs/heads/.hidden", false},
      {"refs/heads/x.lock", false},
      {"refs/heads/x.", false},
      {"refs/heads/x/", false},
      {"refs//heads", false},
      {"refs/heads/a b", false},
      {"refs/heads/a:b", false},
      {"refs/heads/a~1", false},
      {"refs/heads/a^", false},
      {"refs/heads/a?", false},
      {"refs/heads/a*", false},
      {"refs/heads/a[b", false},
      {"refs/heads/a\\b", false},
      {"refs/heads/a@{b", false},
      {"refs/heads/a\tb", false},
      {"@", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validRefName(c.name), c.valid) << c.name;
    // git agrees
    EXPECT_EQ(fake::TryGit("", {"check-ref-format", c.name}).status == 0, c.valid) << c.name;
  }
}

TEST(RefList, RoundTripAndStrictParsing) {
  const RefMap refs = {{"refs/heads/a", std::string(40, 'a')},
                       {"refs/tags/b", std::string(64, 'b')}};
  auto back = parseRefList(formatRefList(refs));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, refs);
  for (const char* bad : {"x refs/heads/a\n", "aaaa refs/heads/a\n",
                          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa main\n",
                          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa refs/heads/a"}) {
    EXPECT_FALSE(parseRefList(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace mirror
