#include "mirror/redact.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "gitea/client.h"

namespace mirror {
namespace {

// Tokens with the characters that escaping changes: ":", "@", "/", a blank
// and "+" (which the query form writes for a blank).
TEST(Redactor, EveryFormATokenTakesInAURLOrHeader) {
  const std::string gh = "gh p/a:ss@w+rd";
  gitea::Client g("http://127.0.0.1:1", "bot", "te@/:a t", "mirrors");
  Redactor r(gh, &g);
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      // Gitea: the push URL as PushURL writes it (query escaping) and in the
      // user-information form of the same characters.
      {g.PushURL("r"), "http://bot:***@127.0.0.1:1/mirrors/r.git"},
      {"'http://bot:te%40%2F%3Aa+t@127.0.0.1:1/mirrors/r.git'",
       "'http://bot:***@127.0.0.1:1/mirrors/r.git'"},
      {"'http://bot:te%40%2F%3Aa%20t@127.0.0.1:1/mirrors/r.git'",
       "'http://bot:***@127.0.0.1:1/mirrors/r.git'"},
      {"Authorization: token te@/:a t", "Authorization: token ***"},
      {"Authorization: Basic " + core::EncodeBase64("bot:te@/:a t"), "Authorization: Basic ***"},
      // GitHub: written unescaped into fetch and fork URLs, escaped forms,
      // and git's basic header.
      {"https://x-access-token:gh p/a:ss@w+rd@github.com/o/r.git",
       "https://x-access-token:***@github.com/o/r.git"},
      {"https://x-access-token:gh+p%2Fa%3Ass%40w%2Brd@github.com/o/r.git",
       "https://x-access-token:***@github.com/o/r.git"},
      {"https://x-access-token:gh%20p%2Fa%3Ass%40w%2Brd@github.com/o/r.git",
       "https://x-access-token:***@github.com/o/r.git"},
      {"Basic " + core::EncodeBase64("x-access-token:" + gh), "Basic ***"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.redact(c.text), c.want) << c.text;
}

TEST(Redactor, NoTokensNoChange) {
  gitea::Client g("http://127.0.0.1:1", "bot", "", "mirrors");
  for (const Redactor& r : {Redactor("", nullptr), Redactor("", &g)}) {
    EXPECT_EQ(r.redact("Basic " + core::EncodeBase64("bot:")),
              "Basic " + core::EncodeBase64("bot:"));
    EXPECT_EQ(r.redact("a + b %20 c"), "a + b %20 c");
  }
}

}  // namespace
}  // namespace mirror
