// The webhook endpoints through the service's own handler, with real sync
// runs: the mirrors' sources are bare repositories served over git's smart
// HTTP on loopback, and the payloads are the senders' documented ones with
// their repository URLs pointed there. Signatures are computed by the
// openssl tool.
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "service_fixture.h"
#include "support/fake_http.h"
#include "support/git_backend.h"
#include "support/hmac.h"
#include "webhook/delivery.h"
#include "webhook/payloads.h"

namespace api {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using webhook::Sender;

constexpr const char* kSecret = "wh-3f9a \"shared\" secret";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) {
    s.replace(i, from.size(), to);
  }
  return s;
}

std::string routeOf(Sender s) { return "/api/v1/webhooks/" + std::string(webhook::SenderName(s)); }

// The headers a sender puts on a delivery of body; no id header when id is
// empty.
Headers signedBy(Sender s, std::string_view event, const std::string& body, const std::string& id,
                 const std::string& secret = kSecret) {
  Headers h = {{"Content-Type", "application/json"}};
  auto add = [&](const char* name, std::string value) {
    if (!value.empty()) h.emplace_back(name, std::move(value));
  };
  switch (s) {
    case Sender::kGitHub:
      add("X-GitHub-Event", std::string(event));
      add("X-GitHub-Delivery", id);
      add("X-Hub-Signature-256", "sha256=" + fake::OpensslHMAC(secret, body));
      break;
    case Sender::kGitea:
      add("X-Gitea-Event", std::string(event));
      add("X-Gitea-Delivery", id);
      add("X-Gitea-Signature", fake::OpensslHMAC(secret, body));
      break;
    case Sender::kGitLab:
      add("X-Gitlab-Event", std::string(event));
      add("Idempotency-Key", id);
      add("X-Gitlab-Token", secret);
      break;
  }
  return h;
}

class WebhooksAPI : public ServiceTest {
 protected:
  void SetUp() override {
    webhookSecret = kSecret;
    ServiceTest::SetUp();
  }

  void TearDown() override {
    release();  // runs waiting at the source must end before the base waits for them
    ServiceTest::TearDown();
  }

  Response deliver(Sender s, const std::string& body, Headers headers,
                   std::string_view method = "POST") {
    Request req = NewRequest(method, routeOf(s), body, std::move(headers));
    Response resp;
    handler(req, resp);
    return resp;
  }

  // A bare repository served at /<repo>.git with one commit on main.
  std::string source(const std::string& repo) {
    const std::string bare = root.Sub(repo + ".git");
    fake::MakeBareRepo(bare, 1, 0, 0);
    return bare;
  }

  // A new commit on main of a bare repository, as a push leaves it.
  static void pushTo(const std::string& bare) {
    std::string sha = fake::Git(bare, {"commit-tree", "main^{tree}", "-p", "main", "-m", "push"});
    fake::Git(bare, {"update-ref", "refs/heads/main", std::string(core::TrimSpace(sha))});
  }

  int64_t create(const std::string& sourceURL) {
    json m = expect(call("POST", "/api/v1/mirrors", json({{"source_url", sourceURL}}).dump()), 201);
    return m["id"].get<int64_t>();
  }

  store::Mirror mirror(int64_t id) {
    auto m = st->GetMirror(id);
    EXPECT_TRUE(m.ok()) << m.status().message();
    return m.ok() ? *m : store::Mirror{};
  }

  // Until no run is left, however it was started.
  void waitRuns() {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 30s);
    ASSERT_TRUE(engine->Wait(ctx));
  }

  // Events oldest first, as "kind mirror message".
  std::vector<std::string> events(std::string_view kind = {}) {
    std::vector<std::string> out;
    auto ev = st->ListEvents(500);
    EXPECT_TRUE(ev.ok());
    for (const auto& e : *ev) {
      if (!kind.empty() && e.Kind != kind) continue;
      out.insert(out.begin(), e.Kind + " " + std::to_string(e.MirrorID.value_or(0)) + " " +
                                  e.Level + " " + e.Message);
    }
    return out;
  }

  // Makes requests to the source wait until release().
  void hold() {
    std::lock_guard lk(gateMu);
    holding = true;
  }
  void release() {
    std::lock_guard lk(gateMu);
    holding = false;
    gateCv.notify_all();
  }
  // Waits until n requests are held at the source.
  bool heldAtLeast(int n) {
    std::unique_lock lk(gateMu);
    return gateCv.wait_for(lk, 30s, [&] { return held >= n; });
  }

  fake::TempDir root;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool holding = false;  // guarded by gateMu
  int held = 0;          // guarded by gateMu: requests that waited at the gate
  fake::FakeHttpServer git{[this](const fake::FakeRequest& r, fake::FakeResponse& w) {
    {
      std::unique_lock lk(gateMu);
      if (holding) {
        held++;
        gateCv.notify_all();
        gateCv.wait_for(lk, 60s, [&] { return !holding; });
      }
    }
    fake::ServeGit(root.path(), r, w);
  }};
};
INSTANTIATE_TEST_SUITE_P(, WebhooksAPI, fake::Backends(), fake::BackendName());

// The senders' documented payloads, each naming its repository on its own
// host; here that host is the loopback git server.
struct Push {
  Sender sender;
  const char* payload;
  std::string webBase;  // the web URL's scheme and host in the payload
  std::string host;
  std::string repo;  // the mirror's owner/repository (a GitLab group is dropped)
  std::string event;

  std::string body(const std::string& base) const {
    return replaceAll(replaceAll(payload, webBase, base), host, "127.0.0.1");
  }
};

const Push kGitHubPush{Sender::kGitHub, webhook::payloads::kGitHubPush, "https://github.com",
                       "github.com",    "Octocat/Hello-World",          "push"};

TEST_P(WebhooksAPI, EachSenderSyncsTheEnabledMirrorsOfThePushedRepository) {
  const Push pushes[] = {
      kGitHubPush,
      {Sender::kGitea, webhook::payloads::kGiteaPush, "https://code.example.org",
       "code.example.org", "alice/tools", "push"},
      {Sender::kGitLab, webhook::payloads::kGitLabPush, "http://example.com", "example.com",
       "mike/diaspora", "Push Hook"},
      {Sender::kGitLab, webhook::payloads::kGitLabTagPush, "https://gitlab.example.com",
       "gitlab.example.com", "tools/ferry", "Tag Push Hook"},
  };
  // The pushed repository of the first case has three mirrors: another
  // enabled one through a second server of the same host (its source URL
  // differs, the repository is the same), and a disabled one.
  fake::FakeHttpServer git2([this](const fake::FakeRequest& r, fake::FakeResponse& w) {
    fake::ServeGit(root.path(), r, w);
  });
  std::vector<std::vector<int64_t>> mirrorsOf;
  std::vector<std::string> bares;
  for (const auto& p : pushes) {
    bares.push_back(source(p.repo));
    mirrorsOf.push_back({create(git.URL() + "/" + p.repo + ".git")});
  }
  mirrorsOf[0].push_back(create(git2.URL() + "/" + pushes[0].repo + ".git"));
  const int64_t disabled = create("git@127.0.0.1:" + pushes[0].repo + ".git");
  expect(call("PATCH", "/api/v1/mirrors/" + std::to_string(disabled), R"({"enabled":false})"), 200);

  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(pushes); i++) {
    const Push& p = pushes[i];
    SCOPED_TRACE(std::string(webhook::SenderName(p.sender)) + " " + p.event);
    pushTo(bares[i]);
    const std::string body = p.body(git.URL());
    Response r = deliver(p.sender, body, signedBy(p.sender, p.event, body, "id-" + p.repo));
    EXPECT_EQ(expect(r, 202), json({{"synced", mirrorsOf[i]}}));
    waitRuns();
    for (int64_t id : mirrorsOf[i]) {
      EXPECT_EQ(fake::Refs(mirror(id).LocalPath), fake::Refs(bares[i])) << "mirror " << id;
      want.push_back("webhook " + std::to_string(id) + " info " +
                     std::string(webhook::SenderName(p.sender)) + " " + p.event + " event");
    }
    // Each run, and only those, fetched: the other mirrors are untouched.
    for (size_t j = i + 1; j < std::size(pushes); j++) {
      EXPECT_FALSE(mirror(mirrorsOf[j][0]).LastFetchAt.has_value());
    }
  }
  EXPECT_EQ(events("webhook"), want);
  for (const auto& e : events()) EXPECT_EQ(e.find(" error "), std::string::npos) << e;
  EXPECT_FALSE(mirror(disabled).LastFetchAt.has_value());

  // The secret is recorded nowhere in the database.
  for (const char* f : {"ferncot.db", "ferncot.db-wal"}) {
    std::ifstream in(dir.Sub(f), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kSecret), std::string::npos) << f;
  }
}

TEST_P(WebhooksAPI, RefusedAndIgnoredDeliveriesSyncNothing) {
  const std::string bare = source(kGitHubPush.repo);
  const int64_t id = create(git.URL() + "/" + kGitHubPush.repo + ".git");
  const std::string body = kGitHubPush.body(git.URL());
  const std::string big(5 * 1024 * 1024 + 1, ' ');
  const std::string fiveMiB(5 * 1024 * 1024, 'x');
  std::string tampered = replaceAll(body, "\"forced\": false", "\"forced\": true ");
  ASSERT_NE(tampered, body);
  const std::string hubSig = "sha256=" + fake::OpensslHMAC(kSecret, body);
  const std::string unauthorized = R"({"error":"unauthorized"})"
                                   "\n";

  struct Case {
    const char* what;
    Sender sender;
    std::string method;
    std::string body;
    Headers headers;
    int status;
    std::string answer;
  } cases[] = {
      {"GET belongs to the console", Sender::kGitHub, "GET", body,
       signedBy(Sender::kGitHub, "push", body, "a"), 404, "404 page not found\n"},
      {"PUT", Sender::kGitHub, "PUT", body, signedBy(Sender::kGitHub, "push", body, "b"), 405,
       "Method Not Allowed\n"},
      {"over 5 MiB, signed", Sender::kGitHub, "POST", big,
       signedBy(Sender::kGitHub, "push", big, "c"), 413,
       R"({"error":"request body too large"})"
       "\n"},
      {"over 5 MiB, unsigned",
       Sender::kGitea,
       "POST",
       big,
       {{"X-Gitea-Event", "push"}},
       413,
       R"({"error":"request body too large"})"
       "\n"},
      {"5 MiB, signed, not JSON", Sender::kGitHub, "POST", fiveMiB,
       signedBy(Sender::kGitHub, "push", fiveMiB, "d"), 400,
       R"({"error":"invalid json"})"
       "\n"},
      {"no signature",
       Sender::kGitHub,
       "POST",
       body,
       {{"X-GitHub-Event", "push"}, {"X-GitHub-Delivery", "e"}},
       401,
       unauthorized},
      {"tampered body",
       Sender::kGitHub,
       "POST",
       tampered,
       {{"X-GitHub-Event", "push"}, {"X-Hub-Signature-256", hubSig}},
       401,
       unauthorized},
      {"another secret", Sender::kGitea, "POST", body,
       signedBy(Sender::kGitea, "push", body, "f", "another secret"), 401, unauthorized},
      {"GitHub's signature on the Gitea route",
       Sender::kGitea,
       "POST",
       body,
       {{"X-Gitea-Event", "push"}, {"X-Hub-Signature-256", hubSig}},
       401,
       unauthorized},
      {"wrong GitLab token", Sender::kGitLab, "POST", body,
       signedBy(Sender::kGitLab, "Push Hook", body, "g", "wh-3f9a"), 401, unauthorized},
      {"unsigned and not JSON",
       Sender::kGitHub,
       "POST",
       "{not json",
       {{"X-GitHub-Event", "push"}, {"X-Hub-Signature-256", hubSig}},
       401,
       unauthorized},
      {"signed, not JSON", Sender::kGitea, "POST", "[1,2]",
       signedBy(Sender::kGitea, "push", "[1,2]", "h"), 400,
       R"({"error":"invalid json"})"
       "\n"},
      {"ping", Sender::kGitHub, "POST", webhook::payloads::kGitHubPing,
       signedBy(Sender::kGitHub, "ping", webhook::payloads::kGitHubPing, "i"), 200,
       R"({"ignored":"ping","synced":[]})"
       "\n"},
      {"another event", Sender::kGitea, "POST", body, signedBy(Sender::kGitea, "issues", body, "j"),
       200,
       R"({"ignored":"issues","synced":[]})"
       "\n"},
      {"no event header", Sender::kGitHub, "POST", body, signedBy(Sender::kGitHub, "", body, "k"),
       200,
       R"({"ignored":"","synced":[]})"
       "\n"},
      {"GitLab merge request", Sender::kGitLab, "POST", body,
       signedBy(Sender::kGitLab, "Merge Request Hook", body, "l"), 200,
       R"({"ignored":"Merge Request Hook","synced":[]})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response r = deliver(c.sender, c.body, c.headers, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.Get("Allow"), c.status == 405 ? "GET, HEAD, POST" : "");
  }
  waitRuns();
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_FALSE(mirror(id).LastFetchAt.has_value());
  EXPECT_TRUE(git.Requests().empty());
}

TEST_P(WebhooksAPI, OffWithoutASecret) {
  webhookSecret = "";
  open(std::chrono::minutes(30));
  source(kGitHubPush.repo);
  create(git.URL() + "/" + kGitHubPush.repo + ".git");
  const std::string body = kGitHubPush.body(git.URL());
  for (Sender s : {Sender::kGitHub, Sender::kGitea, Sender::kGitLab}) {
    for (const char* method : {"POST", "GET", "HEAD", "PUT", "DELETE", "PATCH"}) {
      SCOPED_TRACE(routeOf(s) + " " + method);
      // Signed with an empty secret, which must not count as a secret.
      Response r = deliver(s, body, signedBy(s, "push", body, "x", ""), method);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  waitRuns();
  EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_P(WebhooksAPI, RepeatedDeliveryIDIsAnsweredWithoutASecondSync) {
  source(kGitHubPush.repo);
  const int64_t id = create(git.URL() + "/" + kGitHubPush.repo + ".git");
  const std::string body = kGitHubPush.body(git.URL());
  const json synced = {{"synced", {id}}};
  const json replay = {{"replay", true}, {"synced", json::array()}};

  EXPECT_EQ(
      expect(deliver(Sender::kGitHub, body, signedBy(Sender::kGitHub, "push", body, "d-1")), 202),
      synced);
  EXPECT_EQ(
      expect(deliver(Sender::kGitHub, body, signedBy(Sender::kGitHub, "push", body, "d-1")), 200),
      replay);
  // Ids of different senders are kept apart; deliveries without an id are
  // never taken for repeats.
  EXPECT_EQ(
      expect(deliver(Sender::kGitea, body, signedBy(Sender::kGitea, "push", body, "d-1")), 202),
      synced);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(
        expect(deliver(Sender::kGitHub, body, signedBy(Sender::kGitHub, "push", body, "")), 202),
        synced);
  }
  waitRuns();

  // A delivery that failed is not remembered: its sender's retry, with the
  // same id, syncs.
  sql("ALTER TABLE mirrors RENAME TO mirrors_away");
  Response failed = deliver(Sender::kGitHub, body, signedBy(Sender::kGitHub, "push", body, "d-2"));
  EXPECT_EQ(failed.status, 500) << failed.body;
  sql("ALTER TABLE mirrors_away RENAME TO mirrors");
  EXPECT_EQ(
      expect(deliver(Sender::kGitHub, body, signedBy(Sender::kGitHub, "push", body, "d-2")), 202),
      synced);
  EXPECT_EQ(
      expect(deliver(Sender::kGitHub, body, signedBy(Sender::kGitHub, "push", body, "d-2")), 200),
      replay);
  waitRuns();

  EXPECT_EQ(events("webhook").size(), 5u);  // one per 202
}

// The mirrors of a repository are looked up afresh after every change to
// the mirrors, and within a second of a change made from outside.
TEST_P(WebhooksAPI, MatchingFollowsChangesToTheMirrors) {
  fake::FakeHttpServer git2([this](const fake::FakeRequest& r, fake::FakeResponse& w) {
    fake::ServeGit(root.path(), r, w);
  });
  source(kGitHubPush.repo);
  const std::string body = kGitHubPush.body(git.URL());
  auto synced = [&] {
    json got = expect(deliver(Sender::kGitHub, body, signedBy(Sender::kGitHub, "push", body, "")),
                      202)["synced"];
    waitRuns();
    return got;
  };
  EXPECT_EQ(synced(), json::array());
  const int64_t a = create(git.URL() + "/" + kGitHubPush.repo + ".git");
  EXPECT_EQ(synced(), json({a}));
  const int64_t b = create(git2.URL() + "/" + kGitHubPush.repo + ".git");
  EXPECT_EQ(synced(), json({a, b}));
  expect(call("PATCH", "/api/v1/mirrors/" + std::to_string(a), R"({"enabled":false})"), 200);
  EXPECT_EQ(synced(), json({b}));
  ASSERT_EQ(call("DELETE", "/api/v1/mirrors/" + std::to_string(b)).status, 204);
  EXPECT_EQ(synced(), json::array());
  sql("UPDATE mirrors SET enabled=1 WHERE id=" + std::to_string(a));
  std::this_thread::sleep_for(SourceIndex::kMaxAge + 100ms);
  EXPECT_EQ(synced(), json({a}));
}

// A webhook's run is the sync endpoint's normal one: the shrink guard holds.
TEST_P(WebhooksAPI, RunsAreNeverForced) {
  source(kGitHubPush.repo);
  const int64_t id = create(git.URL() + "/" + kGitHubPush.repo + ".git");
  store::Mirror m = mirror(id);
  m.LastRefCount = 100;
  ASSERT_TRUE(st->UpdateMirror(m, store::MirrorColumns::kStatus).ok());
  const std::string body = kGitHubPush.body(git.URL());
  expect(deliver(Sender::kGitHub, body, signedBy(Sender::kGitHub, "push", body, "f")), 202);
  waitRuns();
  EXPECT_EQ(events("guard_ref_shrink").size(), 1u);
  EXPECT_EQ(mirror(id).LastRefCount, 100);
}

// A burst of pushes to one repository while its mirror syncs: the run in
// progress, and one more after it that takes in every later delivery.
TEST_P(WebhooksAPI, FloodOfDeliveriesGivesOneRunInProgressAndOneWaiting) {
  const std::string bare = source(kGitHubPush.repo);
  const int64_t id = create(git.URL() + "/" + kGitHubPush.repo + ".git");
  const std::string body = kGitHubPush.body(git.URL());
  Headers headers = signedBy(Sender::kGitHub, "push", body, "");
  int n = 0;
  auto deliverOne = [&] {
    Headers h = headers;
    h.emplace_back("X-GitHub-Delivery", "flood-" + std::to_string(++n));
    EXPECT_EQ(expect(deliver(Sender::kGitHub, body, h), 202), json({{"synced", {id}}}));
  };

  // What one run with nothing new costs the source, once the mirror exists.
  deliverOne();
  waitRuns();
  git.ClearRequests();
  deliverOne();
  waitRuns();
  const size_t perRun = git.Requests().size();
  ASSERT_GT(perRun, 0u);
  git.ClearRequests();

  hold();
  deliverOne();
  ASSERT_TRUE(heldAtLeast(1));
  while (n < 202) deliverOne();
  {
    std::lock_guard lk(gateMu);
    EXPECT_EQ(held, 1) << "a second run reached the source while the first was in progress";
  }
  release();
  waitRuns();
  EXPECT_EQ(git.Requests().size(), 2 * perRun);
  EXPECT_EQ(events("webhook").size(), 202u);
  EXPECT_EQ(events("sync_locked"), std::vector<std::string>{});
  EXPECT_EQ(fake::Refs(mirror(id).LocalPath), fake::Refs(bare));
}

}  // namespace
}  // namespace api
