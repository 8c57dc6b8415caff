// The mirror endpoints through the service's own handler (router, token
// check, handlers) on a real store, on each backend, with a real engine that
// has no Gitea client.
#include <filesystem>
#include <limits>
#include <thread>

#include "mirror/node.h"
#include "service_fixture.h"

namespace api {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class MirrorsAPI : public ServiceTest {
 protected:
  json create(const json& body) {
    return expect(call("POST", "/api/v1/mirrors", body.dump()), 201);
  }

  // The listing as stored (times in whole seconds, unlike a creation's answer).
  json listed() { return expect(call("GET", "/api/v1/mirrors"), 200)["mirrors"]; }
};
INSTANTIATE_TEST_SUITE_P(, MirrorsAPI, fake::Backends(), fake::BackendName());

TEST_P(MirrorsAPI, CreateStoresCanonicalRecordDueAtOnce) {
  json m = create({{"source_url", " git@H:O/R.git "}, {"releases_backup", true}});
  EXPECT_GT(m["id"].get<int64_t>(), 0);
  EXPECT_EQ(m["source_url"], "https://H/O/R.git");
  EXPECT_EQ(m["host"], "H");
  EXPECT_EQ(m["owner"], "O");
  EXPECT_EQ(m["repo"], "R");
  EXPECT_EQ(m["name"], "R");
  EXPECT_EQ(m["interval_seconds"], 1800);
  EXPECT_EQ(m["releases_backup"], true);
  EXPECT_EQ(m["enabled"], true);
  EXPECT_EQ(m["local_path"], dir.Sub("data") + "/mirrors/O/R.git");
  EXPECT_EQ(m["next_run_at"], m["created_at"]);
  EXPECT_FALSE(m.contains("last_error"));
  EXPECT_FALSE(m.contains("last_ok_at"));

  auto stored = st->GetMirror(m["id"].get<int64_t>());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->SourceURL, "https://H/O/R.git");
  EXPECT_EQ(stored->LocalPath, m["local_path"]);
  ASSERT_TRUE(stored->NextRunAt.has_value());
  EXPECT_LE(*stored->NextRunAt, core::Now());  // due for the scheduler at once

  json list = listed();
  ASSERT_EQ(list.size(), 1u);
  json sameSecond = m;
  sameSecond["created_at"] = sameSecond["next_run_at"] = store::fmtTS(stored->CreatedAt);
  EXPECT_EQ(list[0], sameSecond);
}

TEST_P(MirrorsAPI, CreateFailuresInOrder) {
  create({{"source_url", "git@H:O/R"}});
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"", 400, "invalid json"},
      {"{\"source_url\":", 400, "invalid json"},
      // a wrong kind is reported before the source is looked at
      {R"({"source_url":"ssh://x","interval_seconds":"60"})", 400, "invalid json"},
      {R"({"source_url":7})", 400, "invalid json"},
      {R"({"source_url":"  ssh://git@H/O/R "})", 400, "invalid source url:   ssh://git@H/O/R "},
      {R"({"source_url":"HTTPS://H/O/R"})", 400, "invalid source url: HTTPS://H/O/R"},
      {R"({"source_url":"O/R"})", 400, "invalid source url: O/R"},
      {R"({})", 400, "invalid source url: "},
      // the same source in another form, with another name
      {R"({"source_url":"https://user:pw@H/O/R.git","name":"other"})", 409,
       "mirror already exists: https://H/O/R.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expectError(call("POST", "/api/v1/mirrors", c.body), c.status, c.error);
  }
  EXPECT_EQ(listed().size(), 1u);
}

TEST_P(MirrorsAPI, CreateIntervalRules) {
  struct Case {
    json interval;  // null: key absent
    int64_t want;
  };
  const Case cases[] = {{60, 300},
                        {299, 300},
                        {300, 300},
                        {7200, 7200},
                        {0, 1800},
                        {-5, 1800},
                        {nullptr, 1800},
                        // at most a year, like the floor applied without an error
                        {31536000, 31536000},
                        {31536001, 31536000},
                        {std::numeric_limits<int64_t>::max(), 31536000},
                        {std::numeric_limits<int64_t>::min(), 1800}};
  int i = 0;
  for (const auto& c : cases) {
    json body = {{"source_url", "https://H/O/r" + std::to_string(i++)}};
    if (!c.interval.is_null()) body["interval_seconds"] = c.interval;
    EXPECT_EQ(create(body)["interval_seconds"], c.want) << body;
  }

  // The default loses its fraction, then meets the floor like any other.
  open(std::chrono::seconds(1900) + 999ms);
  EXPECT_EQ(create({{"source_url", "https://H/O/d1"}})["interval_seconds"], 1900);
  open(std::chrono::seconds(120));
  EXPECT_EQ(create({{"source_url", "https://H/O/d2"}})["interval_seconds"], 300);
  // The largest default a setting can give meets the ceiling.
  open(std::chrono::nanoseconds::max());
  EXPECT_EQ(create({{"source_url", "https://H/O/d3"}})["interval_seconds"], 31536000);
}

TEST_P(MirrorsAPI, CreateChoosesFreeName) {
  EXPECT_EQ(create({{"source_url", "https://H/a/R"}})["name"], "R");
  EXPECT_EQ(create({{"source_url", "https://H/b/x"}, {"name", " R-O\t"}})["name"], "R-O");
  EXPECT_EQ(create({{"source_url", "https://H/O/R"}})["name"], "R-O-2");
  EXPECT_EQ(create({{"source_url", "https://G/O/R"}, {"name", "   "}})["name"], "R-O-3");
  EXPECT_EQ(create({{"source_url", "https://H/c/y"}, {"name", "r"}})["name"], "r");
}

TEST_P(MirrorsAPI, CreateNeverSharesABareRepository) {
  const std::string base = dir.Sub("data") + "/mirrors/x/";
  EXPECT_EQ(create({{"source_url", "https://github.com/x/r"}})["local_path"], base + "r.git");
  EXPECT_EQ(create({{"source_url", "https://codehost.example/x/r"}})["local_path"],
            base + "r-2.git");
  EXPECT_EQ(create({{"source_url", "/srv/a/x/r.git"}})["local_path"], base + "r-3.git");
  // a repository that is really called r-2 moves aside too
  EXPECT_EQ(create({{"source_url", "https://H/x/r-2"}})["local_path"], base + "r-2-2.git");
}

TEST_P(MirrorsAPI, UpdateChangesOnlyTheSettingsPresent) {
  json created = create({{"source_url", "https://H/O/R"}, {"interval_seconds", 900}});
  const std::string path = "/api/v1/mirrors/" + std::to_string(created["id"].get<int64_t>());
  auto m = st->GetMirror(created["id"].get<int64_t>());
  ASSERT_TRUE(m.ok());
  m->LastError = "git: boom";
  m->LastRefCount = 12;
  m->NextRunAt = core::Now().AddSeconds(5000);
  ASSERT_TRUE(st->UpdateMirror(*m, store::MirrorColumns::kStatus).ok());
  json want = listed()[0];
  // A sync run may store its outcome between the handler's read and its
  // write, so the write must not name any column but the settings.
  refuse("settings_only",
         "UPDATE OF name, local_path, last_fetch_at, last_push_at, last_ok_at, last_error, "
         "last_ref_count, next_run_at, fork_owner, fork_repo, fork_pushed_at",
         "mirrors", "not a setting");

  struct Step {
    std::string body;
    const char* key;  // the setting that changes, or null
    json value;
  };
  const Step steps[] = {
      {"{}", nullptr, nullptr},
      {R"({"enabled":false})", "enabled", false},
      {R"({"interval_seconds":0})", "interval_seconds", 300},
      {R"({"interval_seconds":-60})", "interval_seconds", 300},
      {R"({"interval_seconds":3600,"enabled":null})", "interval_seconds", 3600},
      {R"({"interval_seconds":9223372036854775807})", "interval_seconds", 31536000},
      {R"({"interval_seconds":31536000})", "interval_seconds", 31536000},
      {R"({"interval_seconds":-9223372036854775808})", "interval_seconds", 300},
      {R"({"interval_seconds":3600})", "interval_seconds", 3600},
      {R"({"releases_backup":true,"name":"ignored","last_error":""})", "releases_backup", true},
      {R"({"ENABLED":true})", "enabled", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    if (s.key) want[s.key] = s.value;
    EXPECT_EQ(expect(call("PATCH", path, s.body), 200), want);
    EXPECT_EQ(listed()[0], want);
  }
  // "+id" names the same mirror
  EXPECT_EQ(
      expect(call("PATCH", "/api/v1/mirrors/+" + path.substr(path.rfind('/') + 1), "{}"), 200),
      want);
}

TEST_P(MirrorsAPI, IdFailuresInOrder) {
  create({{"source_url", "https://H/O/R"}});
  json m = listed()[0];
  const std::string id = std::to_string(m["id"].get<int64_t>());
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"PATCH", "/api/v1/mirrors/abc", "not json", 400, "invalid id"},
      {"PATCH", "/api/v1/mirrors/99999999999999999999", "{}", 400, "invalid id"},
      {"PATCH", "/api/v1/mirrors/999", "not json", 404, "mirror not found"},
      {"PATCH", "/api/v1/mirrors/0", "{}", 404, "mirror not found"},
      {"PATCH", "/api/v1/mirrors/" + id, "not json", 400, "invalid json"},
      {"PATCH", "/api/v1/mirrors/" + id, R"({"enabled":"yes"})", 400, "invalid json"},
      {"PATCH", "/api/v1/mirrors/" + id, R"({"interval_seconds":1.5})", 400, "invalid json"},
      {"DELETE", "/api/v1/mirrors/1x", "", 400, "invalid id"},
      {"DELETE", "/api/v1/mirrors/999", "", 404, "mirror not found"},
      {"POST", "/api/v1/mirrors/x/sync", "", 400, "invalid id"},
      {"POST", "/api/v1/mirrors/-3/sync", "", 404, "mirror not found"},
      {"GET", "/api/v1/mirrors/x/assets", "", 400, "invalid id"},
      {"GET", "/api/v1/mirrors/999/assets", "", 404, "mirror not found"},
      {"GET", "/api/v1/mirrors/x/history", "", 400, "invalid id"},
      {"GET", "/api/v1/mirrors/999/history", "", 404, "mirror not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    expectError(call(c.method, c.target, c.body), c.status, c.error);
  }
  // nothing above changed the mirror
  EXPECT_EQ(listed()[0], m);
}

TEST_P(MirrorsAPI, DeleteAnswers204WithoutBody) {
  json a = create({{"source_url", "https://H/O/a"}});
  create({{"source_url", "https://H/O/b"}});
  json b = listed()[1];
  const std::string path = "/api/v1/mirrors/" + std::to_string(a["id"].get<int64_t>());

  Response r = call("DELETE", path);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Get("Content-Type"), "");
  expectError(call("DELETE", path), 404, "mirror not found");

  json list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], b);
}

// The listing is kept between requests; every write to a mirror, by the API
// or by the engine and scheduler through the store, must show at once.
TEST_P(MirrorsAPI, ListingFollowsEveryWrite) {
  ASSERT_EQ(listed().size(), 0u);
  json m = create({{"source_url", "https://H/O/R"}});
  const int64_t id = m["id"].get<int64_t>();
  const std::string path = "/api/v1/mirrors/" + std::to_string(id);
  ASSERT_EQ(listed().size(), 1u);

  auto rec = st->GetMirror(id);
  ASSERT_TRUE(rec.ok());
  rec->LastError = "git: fetch failed";
  ASSERT_TRUE(st->UpdateMirror(*rec, store::MirrorColumns::kStatus).ok());
  EXPECT_EQ(listed()[0]["last_error"], "git: fetch failed");

  const core::Time later = core::Now().AddSeconds(3600);
  ASSERT_TRUE(st->SetNextRun(id, later).ok());
  EXPECT_EQ(listed()[0]["next_run_at"], store::fmtTS(later));

  expect(call("PATCH", path, R"({"enabled":false})"), 200);
  EXPECT_EQ(listed()[0]["enabled"], false);

  create({{"source_url", "https://H/O/S"}});
  EXPECT_EQ(listed().size(), 2u);
  ASSERT_TRUE(st->DeleteMirror(id).ok());
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0]["repo"], "S");
}

// A change made to the database from outside the process is not seen by the
// store's version, so a kept listing must not outlive its age limit.
TEST_P(MirrorsAPI, ListingShowsOutsideChangesWithinItsAgeLimit) {
  create({{"source_url", "https://H/O/R"}});
  ASSERT_EQ(listed()[0]["name"], "R");
  sql("UPDATE mirrors SET name='renamed'");
  std::this_thread::sleep_for(MirrorList::kMaxAge + std::chrono::milliseconds(50));
  EXPECT_EQ(listed()[0]["name"], "renamed");
}

TEST_P(MirrorsAPI, ListsAreArraysWhenEmpty) {
  EXPECT_EQ(call("GET", "/api/v1/mirrors").body, "{\"mirrors\":[]}\n");
  EXPECT_EQ(call("GET", "/api/v1/events").body, "{\"events\":[]}\n");
  json m = create({{"source_url", "https://H/O/R"}});
  Response r = call("GET", "/api/v1/mirrors/" + std::to_string(m["id"].get<int64_t>()) + "/assets");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"assets\":[]}\n");
}

TEST_P(MirrorsAPI, AssetsOfOneMirror) {
  json a = create({{"source_url", "https://H/O/a"}});
  json b = create({{"source_url", "https://H/O/b"}});
  const int64_t ida = a["id"].get<int64_t>(), idb = b["id"].get<int64_t>();
  ASSERT_TRUE(st->AddAsset(ida, 11, "v1", "a.tar.gz", "/d/a.tar.gz", 10).ok());
  ASSERT_TRUE(st->AddAsset(ida, 12, "v1", "a.zip", "", 20).ok());
  ASSERT_TRUE(st->AddAsset(idb, 13, "v2", "b.zip", "/d/b.zip", 30).ok());

  json list = expect(call("GET", "/api/v1/mirrors/" + std::to_string(ida) + "/assets"), 200);
  ASSERT_EQ(list["assets"].size(), 2u);
  for (const auto& x : list["assets"]) EXPECT_EQ(x["mirror_id"], ida);
}

TEST_P(MirrorsAPI, EventLimit) {
  for (int i = 0; i < 520; ++i) st->AddEvent(0, "info", "test", "event " + std::to_string(i));
  struct Case {
    std::string query;
    size_t want;
  };
  const Case cases[] = {
      {"", 100},
      {"?limit=", 100},
      {"?limit=0", 100},
      {"?limit=-3", 100},
      {"?limit=abc", 100},
      {"?limit=7x", 100},
      {"?limit=1000", 500},
      {"?limit=500", 500},
      {"?limit=7", 7},
      {"?limit=%2B7", 7},
      {"?limit=+7", 100},
      {"?limit=99999999999999999999", 100},
      {"?limit=5&limit=9", 5},
  };
  for (const auto& c : cases) {
    json list = expect(call("GET", "/api/v1/events" + c.query), 200);
    EXPECT_EQ(list["events"].size(), c.want) << c.query;
  }
  json one = expect(call("GET", "/api/v1/events?limit=1"), 200)["events"][0];
  EXPECT_EQ(one["message"], "event 519");  // newest first
}

TEST_P(MirrorsAPI, StoreErrorsAreAnsweredWithTheirText) {
  create({{"source_url", "https://H/O/R"}});
  json m = listed()[0];
  const std::string path = "/api/v1/mirrors/" + std::to_string(m["id"].get<int64_t>());
  refuse("no_update", "UPDATE", "mirrors", "update refused");
  refuse("no_delete", "DELETE", "mirrors", "delete refused");
  refuse("no_insert", "INSERT", "mirrors", "insert refused");
  sql("ALTER TABLE release_assets RENAME TO gone");
  expectError(call("PATCH", path, R"({"enabled":false})"), 500, "update refused");
  expectError(call("DELETE", path), 500, "delete refused");
  expectError(call("POST", "/api/v1/mirrors", R"({"source_url":"https://H/O/S"})"), 500,
              "insert refused");
  Response r = call("GET", path + "/assets");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("release_assets"), std::string::npos) << r.body;
  EXPECT_EQ(listed()[0], m);
  // a write attempt, so the listing is read afresh below, not served as kept
  expectError(call("PATCH", path, "{}"), 500, "update refused");

  // With the store gone, reads fail too, lookups included: a mirror that
  // cannot be read is not thereby a mirror that does not exist.
  ASSERT_TRUE(st->Close().ok());
  const std::string closed = st->ListMirrors().status().message();
  ASSERT_FALSE(closed.empty());
  expectError(call("GET", "/api/v1/mirrors"), 500, closed);
  expectError(call("GET", "/api/v1/events"), 500, st->ListEvents(100).status().message());
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", path + "/sync"},
                                                        {"PATCH", path},
                                                        {"DELETE", path},
                                                        {"GET", path + "/assets"},
                                                        {"PATCH", "/api/v1/mirrors/999"}}) {
    SCOPED_TRACE(method + " " + target);
    expectError(call(method, target, "{}"), 500, st->GetMirror(1).status().message());
  }
}

// Only a missing row is "mirror not found": a mirrors table that cannot be
// read fails every lookup with the store's own text.
TEST_P(MirrorsAPI, LookupsOfABrokenTableAnswer500) {
  json m = create({{"source_url", "https://H/O/R"}});
  const std::string path = "/api/v1/mirrors/" + std::to_string(m["id"].get<int64_t>());
  sql("ALTER TABLE mirrors RENAME TO gone");
  const std::string broken = st->GetMirror(m["id"].get<int64_t>()).status().message();
  ASSERT_NE(broken.find(db->NoSuchTable("mirrors")), std::string::npos) << broken;
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", path + "/sync"},
                                                        {"PATCH", path},
                                                        {"DELETE", path},
                                                        {"GET", path + "/assets"},
                                                        {"DELETE", "/api/v1/mirrors/999"}}) {
    SCOPED_TRACE(method + " " + target);
    expectError(call(method, target, "{}"), 500, broken);
  }
  // The creation's insert fails alike: a 500, not a 409.
  json created = expect(call("POST", "/api/v1/mirrors", R"({"source_url":"https://H/O/S"})"), 500);
  EXPECT_NE(created["error"].get<std::string>().find(db->NoSuchTable("mirrors")), std::string::npos)
      << created;
}

// The guard tells a forced run from a normal one: with a recorded count far
// above what the source has, a normal run is refused and a forced one stores
// the new count.
TEST_P(MirrorsAPI, SyncQueuesNormalOrForcedRun) {
  const std::string src = dir.Sub("src/O/R.git");
  fake::MakeBareRepo(src, 3, 2, 1);  // main, 2 branches, 1 tag
  json m = create({{"source_url", src}});
  const int64_t id = m["id"].get<int64_t>();
  const std::string path = "/api/v1/mirrors/" + std::to_string(id);
  auto rec = st->GetMirror(id);
  ASSERT_TRUE(rec.ok());
  rec->LastRefCount = 100;
  ASSERT_TRUE(st->UpdateMirror(*rec, store::MirrorColumns::kStatus).ok());
  // a disabled mirror still syncs on request
  expect(call("PATCH", path, R"({"enabled":false})"), 200);

  auto waitRuns = [&] {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 20s);
    ASSERT_TRUE(engine->WaitQueued(ctx));
  };
  auto kinds = [&] {
    std::vector<std::string> k;
    auto ev = st->ListEvents(100);
    EXPECT_TRUE(ev.ok());
    for (const auto& e : *ev) k.insert(k.begin(), e.Kind);  // oldest first
    return k;
  };

  for (const char* q : {"/sync", "/sync?force=true", "/sync?force=0&force=1", "/sync?force=%201"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(expect(call("POST", path + q), 202), json({{"status", "queued"}}));
    waitRuns();
  }
  EXPECT_EQ(kinds(), std::vector<std::string>(4, "guard_ref_shrink"));
  auto after = st->GetMirror(id);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->LastRefCount, 100);
  EXPECT_FALSE(after->LastOKAt.has_value());

  EXPECT_EQ(expect(call("POST", path + "/sync?force=1&force=0"), 202),
            json({{"status", "queued"}}));
  waitRuns();
  after = st->GetMirror(id);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->LastRefCount, 4);
  EXPECT_TRUE(after->LastOKAt.has_value());
  EXPECT_EQ(after->LastError, "");
  EXPECT_FALSE(after->Enabled);  // the run's write-back keeps the setting
  EXPECT_EQ(kinds().back(), "recovered");
  EXPECT_EQ(fake::Refs(after->LocalPath), fake::Refs(src));
}

// Two nodes on one PostgreSQL database, each with its handler, engine and
// data directory: a path stored by the other node counts where it lies on
// this one, so two mirrors never share a bare repository on any node; a
// sync asked for through a node runs there and names it in the record.
TEST(MirrorsAPIOnNodes, PathsAndRunsOfTheOtherNode) {
  std::string why;
  auto db = fake::TestDatabase::Create(fake::Backend::kPostgres, &why);
  ASSERT_NE(db, nullptr) << why;
  fake::TempDir dir;
  struct Side {
    std::unique_ptr<store::Store> st;
    std::unique_ptr<mirror::Node> node;
    std::unique_ptr<mirror::Engine> engine;
    Handler handler;
    std::string data;
    json call(std::string_view method, std::string_view target, std::string body = {}) {
      Request req = NewRequest(method, target, std::move(body),
                               {{"Authorization", std::string("Bearer ") + "k"}});
      Response resp;
      handler(req, resp);
      const std::string_view sent = resp.Body();
      EXPECT_LT(resp.status, 300) << sent;
      return json::parse(sent.empty() ? "{}" : sent, nullptr, false);
    }
  };
  std::vector<Side> sides(2);
  for (int i = 0; i < 2; i++) {
    Side& s = sides[i];
    auto opened = store::Store::Open(db->setting());
    ASSERT_TRUE(opened.ok());
    s.st = std::move(*opened);
    s.node =
        std::make_unique<mirror::Node>(*s.st, mirror::NodeOptions{.name = "n" + std::to_string(i)});
    ASSERT_TRUE(s.node->Join().ok());
    s.data = dir.Sub("node" + std::to_string(i));
    mirror::EngineOptions o;
    o.store = s.st.get();
    o.dataDir = s.data;
    o.node = s.node.get();
    s.engine = std::make_unique<mirror::Engine>(o);
    s.handler = New(*s.st, *s.engine, "k", 30min, WebFiles{});
  }
  const std::string one = dir.Sub("one/x/r.git"), two = dir.Sub("two/x/r.git");
  fake::MakeBareRepo(one, 2, 0, 0);
  fake::MakeBareRepo(two, 1, 1, 1);
  json a = sides[0].call("POST", "/api/v1/mirrors", json({{"source_url", one}}).dump());
  json b = sides[1].call("POST", "/api/v1/mirrors", json({{"source_url", two}}).dump());
  EXPECT_EQ(a["local_path"], sides[0].data + "/mirrors/x/r.git");
  EXPECT_EQ(b["local_path"], sides[1].data + "/mirrors/x/r-2.git");

  sides[1].call("POST", "/api/v1/mirrors/" + std::to_string(a["id"].get<int64_t>()) + "/sync");
  ASSERT_TRUE(sides[1].engine->WaitQueued(core::Context::Background()));
  json got, listed = sides[0].call("GET", "/api/v1/mirrors");
  for (const json& m : listed["mirrors"]) {
    if (m["id"] == a["id"]) got = m;
  }
  EXPECT_EQ(got["last_node"], "n1") << got.dump();
  EXPECT_FALSE(got.contains("last_error")) << got.dump();
  EXPECT_EQ(got["local_path"], a["local_path"]);
  EXPECT_EQ(fake::Refs(sides[1].data + "/mirrors/x/r.git"), fake::Refs(one));
  EXPECT_FALSE(std::filesystem::exists(sides[0].data + "/mirrors/x/r.git"));
}

}  // namespace
}  // namespace api
