#include "webhook/delivery.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "support/hmac.h"
#include "webhook/payloads.h"

namespace webhook {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

HeaderLookup lookup(const Headers& h) {
  return [&h](std::string_view name) -> std::string_view {
    for (const auto& [n, v] : h) {
      if (core::EqualFoldASCII(n, name)) return v;
    }
    return {};
  };
}

TEST(Verify, GitHubDocumentedExample) {
  // The example of GitHub's guide to validating webhook deliveries.
  Headers h = {{"X-Hub-Signature-256",
                "sha256=757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17"}};
  EXPECT_TRUE(
      Verify(Sender::kGitHub, lookup(h), "Hello, World!", "It's a Secret to Everybody").ok());
}

TEST(Verify, SignaturesOfEachSender) {
  const std::string secret = "s3cr3t-\"quoted\" value";
  const std::string body = payloads::kGitHubPush;
  const std::string good = fake::OpensslHMAC(secret, body);
  const std::string wrong = fake::OpensslHMAC("another secret", body);
  const std::string empty = fake::OpensslHMAC(secret, "");
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string tampered = body;
  tampered.replace(tampered.find("Hello-World"), 11, "Hello-Worle");

  struct Case {
    const char* what;
    Sender sender;
    Headers headers;
    std::string body;
    std::string secret;
    bool ok;
  } cases[] = {
      {"github", Sender::kGitHub, {{"X-Hub-Signature-256", "sha256=" + good}}, body, secret, true},
      {"github, header name in lower case",
       Sender::kGitHub,
       {{"x-hub-signature-256", "sha256=" + good}},
       body,
       secret,
       true},
      {"github, hex in upper case",
       Sender::kGitHub,
       {{"X-Hub-Signature-256", "sha256=" + upper}},
       body,
       secret,
       true},
      {"github, empty body",
       Sender::kGitHub,
       {{"X-Hub-Signature-256", "sha256=" + empty}},
       "",
       secret,
       true},
      {"github, tampered body",
       Sender::kGitHub,
       {{"X-Hub-Signature-256", "sha256=" + good}},
       tampered,
       secret,
       false},
      {"github, other secret",
       Sender::kGitHub,
       {{"X-Hub-Signature-256", "sha256=" + wrong}},
       body,
       secret,
       false},
      {"github, no prefix", Sender::kGitHub, {{"X-Hub-Signature-256", good}}, body, secret, false},
      {"github, sha1 header only",
       Sender::kGitHub,
       {{"X-Hub-Signature", "sha1=" + good}},
       body,
       secret,
       false},
      {"github, cut signature",
       Sender::kGitHub,
       {{"X-Hub-Signature-256", "sha256=" + good.substr(0, 62)}},
       body,
       secret,
       false},
      {"github, not hex",
       Sender::kGitHub,
       {{"X-Hub-Signature-256", "sha256=" + good.substr(0, 62) + "zz"}},
       body,
       secret,
       false},
      {"github, empty secret",
       Sender::kGitHub,
       {{"X-Hub-Signature-256", "sha256=" + fake::OpensslHMAC("", body)}},
       body,
       "",
       false},
      {"gitea", Sender::kGitea, {{"X-Gitea-Signature", good}}, body, secret, true},
      {"forgejo", Sender::kGitea, {{"X-Forgejo-Signature", good}}, body, secret, true},
      {"gitea, tampered body",
       Sender::kGitea,
       {{"X-Gitea-Signature", good}},
       tampered,
       secret,
       false},
      {"gitea, other secret", Sender::kGitea, {{"X-Gitea-Signature", wrong}}, body, secret, false},
      {"gitea, github's header",
       Sender::kGitea,
       {{"X-Hub-Signature-256", "sha256=" + good}},
       body,
       secret,
       false},
      {"gitea, prefixed",
       Sender::kGitea,
       {{"X-Gitea-Signature", "sha256=" + good}},
       body,
       secret,
       false},
      {"gitlab", Sender::kGitLab, {{"X-Gitlab-Token", secret}}, body, secret, true},
      {"gitlab, other token",
       Sender::kGitLab,
       {{"X-Gitlab-Token", "another secret"}},
       body,
       secret,
       false},
      {"gitlab, prefix of the secret",
       Sender::kGitLab,
       {{"X-Gitlab-Token", secret.substr(0, 6)}},
       body,
       secret,
       false},
      {"gitlab, secret and more",
       Sender::kGitLab,
       {{"X-Gitlab-Token", secret + "x"}},
       body,
       secret,
       false},
      {"gitlab, an hmac instead", Sender::kGitLab, {{"X-Gitlab-Token", good}}, body, secret, false},
      {"gitlab, no token", Sender::kGitLab, {}, body, secret, false},
      {"gitlab, empty secret and token",
       Sender::kGitLab,
       {{"X-Gitlab-Token", ""}},
       body,
       "",
       false},
  };
  for (const auto& c : cases) {
    core::Status st = Verify(c.sender, lookup(c.headers), c.body, c.secret);
    EXPECT_EQ(st.ok(), c.ok) << c.what << ": " << st.message();
    if (!c.secret.empty()) {
      EXPECT_EQ(st.message().find(c.secret), std::string::npos) << c.what << ": secret told back";
    }
  }
}

TEST(Delivery, EventKinds) {
  const char* systemPush = R"({"object_kind": "push", "event_name": "push"})";
  const char* systemTag = R"({"event_name": "tag_push"})";
  const char* systemOther = R"({"event_name": "project_create", "name": "x"})";
  struct Case {
    Sender sender;
    Headers headers;
    const char* body;
    EventKind want;
  } cases[] = {
      {Sender::kGitHub, {{"X-GitHub-Event", "push"}}, payloads::kGitHubPush, EventKind::kPush},
      {Sender::kGitHub, {{"X-GitHub-Event", "ping"}}, payloads::kGitHubPing, EventKind::kPing},
      {Sender::kGitHub, {{"X-GitHub-Event", "create"}}, "{}", EventKind::kOther},
      {Sender::kGitHub, {{"X-GitHub-Event", "Push"}}, "{}", EventKind::kOther},
      {Sender::kGitHub, {}, payloads::kGitHubPush, EventKind::kOther},
      {Sender::kGitea, {{"X-Gitea-Event", "push"}}, payloads::kGiteaPush, EventKind::kPush},
      {Sender::kGitea, {{"X-Forgejo-Event", "push"}}, payloads::kGiteaPush, EventKind::kPush},
      {Sender::kGitea, {{"X-Gitea-Event", "issues"}}, "{}", EventKind::kOther},
      {Sender::kGitea, {{"X-GitHub-Event", "push"}}, payloads::kGiteaPush, EventKind::kOther},
      {Sender::kGitLab, {{"X-Gitlab-Event", "Push Hook"}}, payloads::kGitLabPush, EventKind::kPush},
      {Sender::kGitLab,
       {{"X-Gitlab-Event", "Tag Push Hook"}},
       payloads::kGitLabTagPush,
       EventKind::kPush},
      {Sender::kGitLab, {{"X-Gitlab-Event", "Merge Request Hook"}}, "{}", EventKind::kOther},
      {Sender::kGitLab, {{"X-Gitlab-Event", "System Hook"}}, systemPush, EventKind::kPush},
      {Sender::kGitLab, {{"X-Gitlab-Event", "System Hook"}}, systemTag, EventKind::kPush},
      {Sender::kGitLab, {{"X-Gitlab-Event", "System Hook"}}, systemOther, EventKind::kOther},
      {Sender::kGitLab, {{"X-Gitlab-Event", "System Hook"}}, "not json", EventKind::kOther},
      {Sender::kGitLab, {{"X-Gitlab-Event", "System Hook"}}, "[1]", EventKind::kOther},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(EventOf(c.sender, lookup(c.headers), c.body), c.want) << "case " << i;
  }
}

TEST(Delivery, IDs) {
  Headers github = {{"X-GitHub-Delivery", "72d3162e-cc78-11e3-81ab-4c9367dc0958"}};
  Headers gitea = {{"X-Gitea-Delivery", "f6266f16-1bf3-46a5-9ea4-602e06ead473"}};
  Headers forgejo = {{"X-Forgejo-Delivery", "9b4c2a8e"}};
  Headers gitlab = {{"Idempotency-Key", "908a6d9e-45fd-46c8-97e6-c4f350f219dd"}};
  EXPECT_EQ(DeliveryID(Sender::kGitHub, lookup(github)), "72d3162e-cc78-11e3-81ab-4c9367dc0958");
  EXPECT_EQ(DeliveryID(Sender::kGitea, lookup(gitea)), "f6266f16-1bf3-46a5-9ea4-602e06ead473");
  EXPECT_EQ(DeliveryID(Sender::kGitea, lookup(forgejo)), "9b4c2a8e");
  EXPECT_EQ(DeliveryID(Sender::kGitLab, lookup(gitlab)), "908a6d9e-45fd-46c8-97e6-c4f350f219dd");
  EXPECT_EQ(DeliveryID(Sender::kGitHub, lookup(gitea)), "");
}

}  // namespace
}  // namespace webhook
