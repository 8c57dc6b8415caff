#include "webhook/identity.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "webhook/payloads.h"

namespace webhook {
namespace {

TEST(Identity, OfURLForms) {
  const std::optional<RepoIdentity> hello = RepoIdentity{"github.com", "octocat/hello-world"};
  struct Case {
    const char* url;
    std::optional<RepoIdentity> want;
  } cases[] = {
      {"https://github.com/Octocat/Hello-World", hello},
      {"https://github.com/Octocat/Hello-World.git", hello},
      {"HTTPS://GitHub.COM/octocat/HELLO-WORLD.GIT", hello},
      {"https://github.com/Octocat/Hello-World/", hello},
      {"https://github.com/Octocat/Hello-World.git/", hello},
      {"https://user:token@github.com:443/Octocat/Hello-World.git", hello},
      {"https://github.com/Octocat/Hello-World?tab=readme#top", hello},
      {"http://github.com/Octocat/Hello-World", hello},
      {"git@github.com:Octocat/Hello-World.git", hello},
      {"github.com:Octocat/Hello-World", hello},
      {"ssh://git@github.com/Octocat/Hello-World.git", hello},
      {"ssh://git@github.com:22/Octocat/Hello-World.git", hello},
      {"git+ssh://git@github.com/Octocat/Hello-World.git", hello},
      {"git://github.com/Octocat/Hello-World.git", hello},
      {"  https://github.com/Octocat/Hello-World  ", hello},
      // Only the last two segments count, as for a mirror's owner and repository.
      {"https://gitlab.com/platform/Tools/Ferry.git", RepoIdentity{"gitlab.com", "tools/ferry"}},
      {"https://code.example.org/git/alice/tools", RepoIdentity{"code.example.org", "alice/tools"}},
      {"https://[::1]:8443/a/b.git", RepoIdentity{"[::1]", "a/b"}},
      {"https://github.com/Octocat", std::nullopt},
      {"https://github.com/Octocat/.git", std::nullopt},
      {"https://github.com", std::nullopt},
      {"https:///Octocat/Hello-World", std::nullopt},
      {"git@github.com:", std::nullopt},
      {"file:///srv/git/Octocat/Hello-World.git", std::nullopt},
      {"/srv/git/Octocat/Hello-World.git", std::nullopt},
      {"C:/git/Octocat/Hello-World.git", std::nullopt},
      {"C:\\git\\Octocat\\Hello-World.git", std::nullopt},
      {"ftp://github.com/Octocat/Hello-World", std::nullopt},
      {"Octocat/Hello-World", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = IdentityOf(c.url);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (got && c.want) {
      EXPECT_EQ(got->host, c.want->host) << c.url;
      EXPECT_EQ(got->path, c.want->path) << c.url;
    }
  }
}

std::vector<RepoIdentity> identities(Sender sender, const char* body) {
  auto ids = PushIdentities(sender, body);
  EXPECT_TRUE(ids.ok()) << ids.status().message();
  return ids.ok() ? *ids : std::vector<RepoIdentity>{};
}

TEST(Identity, PushPayloadsOfEachSender) {
  using V = std::vector<RepoIdentity>;
  EXPECT_EQ(identities(Sender::kGitHub, payloads::kGitHubPush),
            (V{{"github.com", "octocat/hello-world"}}));
  EXPECT_EQ(identities(Sender::kGitea, payloads::kGiteaPush),
            (V{{"code.example.org", "alice/tools"}}));
  EXPECT_EQ(identities(Sender::kGitLab, payloads::kGitLabPush),
            (V{{"example.com", "mike/diaspora"}}));
  // The ssh host differs from the web host: both name the project.
  EXPECT_EQ(identities(Sender::kGitLab, payloads::kGitLabTagPush),
            (V{{"gitlab.example.com", "tools/ferry"}, {"ssh.gitlab.example.com", "tools/ferry"}}));
}

TEST(Identity, FullNameTakesTheWebHost) {
  using V = std::vector<RepoIdentity>;
  // html_url names a different repository than full_name (a rename in
  // flight): both are matched, full_name on the host of html_url.
  EXPECT_EQ(identities(Sender::kGitHub, R"({"repository": {
                "html_url": "https://ghe.example.com/Old/Name", "full_name": "New/Name"}})"),
            (V{{"ghe.example.com", "old/name"}, {"ghe.example.com", "new/name"}}));
  EXPECT_EQ(identities(Sender::kGitLab, R"({"project": {
                "web_url": "https://gitlab.example.com/a/b", "path_with_namespace": "g/c/d"}})"),
            (V{{"gitlab.example.com", "a/b"}, {"gitlab.example.com", "c/d"}}));
  // Without a web URL a name has no host to go with.
  EXPECT_EQ(identities(Sender::kGitHub, R"({"repository": {"full_name": "Octocat/Hello-World"}})"),
            V{});
}

TEST(Identity, OddPayloads) {
  EXPECT_FALSE(PushIdentities(Sender::kGitHub, "not json").ok());
  EXPECT_FALSE(PushIdentities(Sender::kGitLab, R"(["repository"])").ok());
  EXPECT_FALSE(PushIdentities(Sender::kGitea, "").ok());
  // Fields of the wrong type, or missing, are passed over.
  EXPECT_EQ(identities(Sender::kGitHub, R"({"repository": "Octocat/Hello-World"})").size(), 0u);
  EXPECT_EQ(identities(Sender::kGitHub, R"({"repository": {"html_url": 7, "clone_url": null,
                "ssh_url": "git@github.com:Octocat/Hello-World.git"}})")
                .size(),
            1u);
  EXPECT_EQ(identities(Sender::kGitLab, R"({"object_kind": "push"})").size(), 0u);
}

TEST(Identity, MatchesMirrorSources) {
  const auto pushed = identities(Sender::kGitHub, payloads::kGitHubPush);
  auto matches = [&](const char* source) {
    auto id = IdentityOf(source);
    return id && std::find(pushed.begin(), pushed.end(), *id) != pushed.end();
  };
  for (const char* source : {
           "https://github.com/Octocat/Hello-World.git",
           "https://github.com/octocat/hello-world.git",
           "http://github.com/Octocat/Hello-World.git",
           "git@github.com:Octocat/Hello-World.git",
       }) {
    EXPECT_TRUE(matches(source)) << source;
  }
  for (const char* source : {
           "https://github.com/Octocat/Hello-World-2.git",
           "https://github.com/Other/Hello-World.git",
           "https://gitlab.com/Octocat/Hello-World.git",
           "https://github.com.evil.example/Octocat/Hello-World.git",
           "file:///srv/github.com/Octocat/Hello-World.git",
           "/srv/mirrors/Octocat/Hello-World.git",
       }) {
    EXPECT_FALSE(matches(source)) << source;
  }
}

}  // namespace
}  // namespace webhook
