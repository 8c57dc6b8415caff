#include "domain/project_key.h"

#include <gtest/gtest.h>

#include <string>

namespace domain {
namespace {

struct Case {
  std::string in;
  std::string key;
};

void expectKeys(const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeProjectKey(c.in), c.key) << "input: [" << c.in << "]";
}

TEST(NormalizeProjectKey, WorkedExamples) {
  expectKeys({
      {"git@CodeHost:Team/Repo.git", "https://codehost/Team/Repo"},
      {"  GIT@CodeHost:/Team/Repo/ \t", "https://codehost/Team/Repo"},
      {"git@CodeHost", "git@CodeHost"},
      {"git@:Team/Repo", "git@:Team/Repo"},
      {"https://CodeHost/Team/Repo.git", "https://codehost/Team/Repo"},
      {"HTTPS://CodeHost:8443/Team/Repo.git/", "https://codehost/Team/Repo"},
      {"ssh://git@CodeHost:2222/Team/Repo.git", "https://codehost/Team/Repo"},
      {"git://CodeHost/Team/Repo", "https://codehost/Team/Repo"},
      {"http://CodeHost", "https://codehost"},
      {"https://CodeHost/Team/Repo.GIT", "https://codehost/Team/Repo.GIT"},
      {"ftp://CodeHost/Team/Repo", "ftp://CodeHost/Team/Repo"},
      {"CodeHost:Team/Repo.git", "https://codehost/Team/Repo"},
      {"/srv/git/Repo.git", "/srv/git/Repo.git"},
      {"file:///srv/git/Repo.git", "file:///srv/git/Repo.git"},
      {"   ", ""},
      {"", ""},
  });
}

TEST(NormalizeProjectKey, AuthorityPartsThatDoNotNameTheRepository) {
  expectKeys({
      // Credentials, port, query and fragment are not part of the identity.
      {"https://user:secret@CodeHost/Team/Repo.git", "https://codehost/Team/Repo"},
      {"https://CodeHost/Team/Repo?ref=main#readme", "https://codehost/Team/Repo"},
      {"https://[::1]:8443/Team/Repo.git", "https://::1/Team/Repo"},
      // The path is decoded; only the trailing slashes and one .git go.
      {"https://Code%48ost/Team/My%20Repo.git", "https://codehost/Team/My Repo"},
      {"https://CodeHost/Team/Repo.git.git", "https://codehost/Team/Repo.git"},
      {"https://CodeHost/", "https://codehost"},
  });
}

TEST(NormalizeProjectKey, ScpFormsWithOtherUsersKeepTheUser) {
  expectKeys({
      {"Deploy@CodeHost:Team/Repo.git", "https://deploy@codehost/Team/Repo"},
      {"CodeHost:/Team/Repo/", "https://codehost/Team/Repo"},
      {":Team/Repo", ":Team/Repo"},
  });
}

// What Boost's parser cannot read is left to the colon rule, which keeps
// every text holding "://".
TEST(NormalizeProjectKey, UnparsableURLsAreKept) {
  expectKeys({
      {"https://CodeHost:abc/Team/Repo", "https://CodeHost:abc/Team/Repo"},
      {"https://Code Host/Team/Repo", "https://Code Host/Team/Repo"},
      {"https://CodeHost/Team/%zz", "https://CodeHost/Team/%zz"},
      // A network-path reference names a host but no scheme.
      {"//CodeHost/Team/Repo", "//CodeHost/Team/Repo"},
      {"//CodeHost:22/Team/Repo", "//CodeHost:22/Team/Repo"},
      // A host name escaping a delimiter of the authority is no host name;
      // an escaped letter is one.
      {"http://CodeHost%3A1/Team/Repo", "http://CodeHost%3A1/Team/Repo"},
      {"http://0%3A\x0b", "http://0%3A"},
      {"https://Code%40Host/Team/Repo", "https://Code%40Host/Team/Repo"},
      {"https://Code%2FHost/Team/Repo", "https://Code%2FHost/Team/Repo"},
      {"https://Code%48ost/Team/Repo", "https://codehost/Team/Repo"},
  });
}

TEST(NormalizeProjectKey, UnicodeSpaceAndCase) {
  expectKeys({
      {"\u00a0https://CodeHost/Team/Repo\u3000", "https://codehost/Team/Repo"},
      {"git@\u00c7odeHost:Team/Repo", "https://\u00e7odehost/Team/Repo"},
      {"\u00c7odeHost:Team/Repo", "https://\u00e7odehost/Team/Repo"},
      {"https://h%C3%87/Team/Repo", "https://h\u00e7/Team/Repo"},
  });
}

}  // namespace
}  // namespace domain
