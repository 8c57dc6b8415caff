// The webhook routes of the service binary, from outside: the secret comes
// from FERNCOT_WEBHOOK_SECRET, deliveries cross the real HTTP server with
// its own body limit, and the secret shows in no log line.
#include <gtest/gtest.h>
#include <signal.h>

#include "process.h"
#include "support/hmac.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;

TEST(Webhooks, SecretFromTheEnvironmentOpensTheRoutes) {
  const std::string secret = "env-webhook-secret-5d1c";
  TempDir dir;
  const int port = FreePort();
  ServiceProcess p(dir.path(), {{"FERNCOT_DB", dir.path() + "/ferncot.db"},
                                {"FERNCOT_DATA_DIR", dir.path() + "/data"},
                                {"FERNCOT_ADDR", "127.0.0.1:" + std::to_string(port)},
                                {"FERNCOT_WEBHOOK_SECRET", secret}});
  ASSERT_TRUE(p.WaitForLine("ferncot: listening on", 10s));

  const std::string ping = R"({"zen":"Design for failure.","hook_id":1})";
  HttpAnswer a = HttpCall(port, "POST", "/api/v1/webhooks/github", "", ping,
                          {"X-GitHub-Event: ping", "X-GitHub-Delivery: 1",
                           "X-Hub-Signature-256: sha256=" + fake::OpensslHMAC(secret, ping)});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ignored\":\"ping\",\"synced\":[]}\n");

  a = HttpCall(
      port, "POST", "/api/v1/webhooks/github", "", ping,
      {"X-GitHub-Event: ping", "X-Hub-Signature-256: sha256=" + fake::OpensslHMAC("guess", ping)});
  EXPECT_EQ(a.status, 401);

  const std::string push = R"({"object_kind":"push","project":{"web_url":"https://h/o/r"}})";
  a = HttpCall(port, "POST", "/api/v1/webhooks/gitlab", "", push,
               {"X-Gitlab-Event: Push Hook", "X-Gitlab-Token: " + secret});
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, "{\"synced\":[]}\n");

  // Within the server's limit, beyond the webhooks' own.
  a = HttpCall(port, "POST", "/api/v1/webhooks/gitlab", "", std::string(6 << 20, ' '),
               {"X-Gitlab-Event: Push Hook", "X-Gitlab-Token: " + secret});
  EXPECT_EQ(a.status, 413);

  p.Signal(SIGTERM);
  auto st = p.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  for (const auto& l : p.Lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

}  // namespace
}  // namespace service_test
