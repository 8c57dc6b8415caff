// Which GitHub account an import URL names.
#include "api/account_url.h"

#include <gtest/gtest.h>

#include <string>

namespace api {
namespace {

// Accepted inputs are checked for the login they yield, refused ones for the full error text, so a
// change of wording fails here too.
TEST(ParseAccountURL, OneSegmentOnGitHubsWebHost) {
  struct Case {
    std::string input;
    std::string want;  // the login, or the whole error
  };
  // The host matches in any letter case, but the login keeps its own: "GitHub.COM/Acme" gives
  // "Acme". Outer blanks, user info, query, fragment and trailing slashes fall away, and %2D is
  // decoded to a hyphen.
  const Case accepted[] = {
      {"https://github.com/acme", "acme"},
      {"https://github.com/acme/", "acme"},
      {"  http://github.com/acme//  ", "acme"},
      {"https://GitHub.COM/Acme", "Acme"},
      {"https://github.com/acme?tab=repositories#top", "acme"},
      {"https://someone:pw@github.com/acme", "acme"},
      {"https://github.com/my%2Dorg", "my-org"},
  };
  for (const auto& c : accepted) {
    auto got = parseAccountURL(c.input);
    // Stops the test on a failure, so that the dereference below is reached only with a value.
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.input;
  }
  // The message quotes the input untrimmed, which is why the gitlab.com case has two spaces after
  // "url:". An upper-case scheme is refused although an upper-case host is not. A port or a
  // subdomain counts as another host, and more than one path segment as a repository, even under
  // /orgs/.
  const Case refused[] = {
      {"github.com/acme", "invalid account url: github.com/acme"},
      {"", "invalid account url: "},
      {"git@github.com:acme", "invalid account url: git@github.com:acme"},
      {"HTTPS://github.com/acme", "invalid account url: HTTPS://github.com/acme"},
      {"https://github.com/ac me", "invalid account url: https://github.com/ac me"},
      {" https://gitlab.com/acme",
       "invalid account url:  https://gitlab.com/acme: not on github.com"},
      {"https://github.com:8443/acme",
       "invalid account url: https://github.com:8443/acme: not on github.com"},
      {"https://api.github.com/acme",
       "invalid account url: https://api.github.com/acme: not on github.com"},
      {"https://github.com", "invalid account url: https://github.com: names no account"},
      {"https://github.com//", "invalid account url: https://github.com//: names no account"},
      {"https://github.com/..", "invalid account url: https://github.com/..: names no account"},
      {"https://github.com/acme/tool",
       "invalid account url: https://github.com/acme/tool: names a repository, not an account"},
      {"https://github.com/acme/tool.git",
       "invalid account url: https://github.com/acme/tool.git: names a repository, not an "
       "account"},
      {"https://github.com/orgs/acme/repositories",
       "invalid account url: https://github.com/orgs/acme/repositories: names a repository, not "
       "an account"},
  };
  for (const auto& c : refused) {
    auto got = parseAccountURL(c.input);
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_EQ(got.status().message(), c.want);
  }
}

}  // namespace
}  // namespace api
