// The device and project endpoints through the service's own handler
// (router, token check, handlers) on a real store, on each backend.
#include "service_fixture.h"

namespace api {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Drives the heartbeat, overview and project endpoints with whole requests, then checks the JSON
// reply, the raw body or the rows in the store behind `st`. The tests build their state with
// beat() and create(), which fail the test on any other status, and read it back through
// projects() or the store. Later steps rely on the rows earlier ones left, so the order within a
// test matters. Store failures are provoked with refuse(), a renamed table or a closed store,
// mostly as the last step because the damage stays.
class ProjectsAPI : public ServiceTest {
 protected:
  void beat(const json& body) {
    EXPECT_EQ(expect(call("POST", "/api/v1/heartbeat", body.dump()), 200), json({{"ok", true}}));
  }
  // Expects 201 even when the key already has a project, so tests also use it to add or change a
  // binding.
  json create(const json& body) {
    return expect(call("POST", "/api/v1/projects", body.dump()), 201);
  }
  // The query is appended as it stands, so a caller passes the question mark too, as in
  // "?archived=1".
  json projects(const std::string& query = "") {
    return expect(call("GET", "/api/v1/projects" + query), 200)["projects"];
  }
  static std::string path(const json& p) {
    return "/api/v1/projects/" + std::to_string(p["id"].get<int64_t>());
  }
};
INSTANTIATE_TEST_SUITE_P(, ProjectsAPI, fake::Backends(), fake::BackendName());

TEST_P(ProjectsAPI, EveryRouteNeedsTheToken) {
  // The first element spells out std::pair, which fixes the element type of the list; the others
  // can then be bare braces.
  for (auto [method, target] : {std::pair{"POST", "/api/v1/heartbeat"},
                                {"GET", "/api/v1/overview"},
                                {"GET", "/api/v1/projects"},
                                {"POST", "/api/v1/projects"},
                                {"PATCH", "/api/v1/projects/1"},
                                {"DELETE", "/api/v1/projects/1/bindings/d"}}) {
    // No project is created in this test, so a 401 for project 1 instead of a 404 shows that the
    // token is checked before the lookup.
    Request req = NewRequest(method, target, R"({"device_id":"d"})");
    Response resp;
    handler(req, resp);
    expectError(resp, 401, "unauthorized");
  }
  // The body sent is a valid heartbeat, so one that slipped past the token check would have left
  // device "d" here.
  EXPECT_EQ(st->ListDevices()->size(), 0u);
}

TEST_P(ProjectsAPI, HeartbeatValidatesThenStores) {
  // Text that doesn't parse and fields of the wrong type or form get the same error. The body null
  // does parse and counts as an object without fields, so it fails on the missing device_id
  // instead.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "invalid json"},
      {"{", "invalid json"},
      {R"({"device_id":7})", "invalid json"},
      {R"({"device_id":"d","projects":{}})", "invalid json"},
      {R"({"device_id":"d","projects":[{"project_key":"k","ahead":1.5}]})", "invalid json"},
      {R"({"device_id":"d","projects":[{"project_key":"k","last_fetch_at":"yesterday"}]})",
       "invalid json"},
      {R"({"device_id":" \t"})", "device_id is required"},
      {R"({"name":"no id"})", "device_id is required"},
      {"null", "device_id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expectError(call("POST", "/api/v1/heartbeat", c.body), 400, c.error);
  }
  // Also covers the bodies with a good device_id and one bad project: the whole report is refused
  // and the device isn't stored either.
  EXPECT_EQ(st->ListDevices()->size(), 0u);

  // A missing or blank name becomes the id, as sent.
  beat({{"device_id", " d1 "},
        {"os", "linux"},
        {"projects",
         {{{"project_key", "git@CodeHost:Team/Repo.git"},
           {"name", "Repo"},
           {"branch", "main"},
           {"ahead", 1},
           {"dirty", true},
           {"last_fetch_at", "2025-03-01T10:05:09+02:00"},
           {"local_path", "/src/repo"}},
          {{"project_key", "   "}},
          {{"project_key", "https://CodeHost/Team/Other"}, {"last_fetch_at", nullptr}}}}});
  beat({{"device_id", "d2"}, {"name", "  "}});
  auto devices = st->ListDevices();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].ID, " d1 ");
  EXPECT_EQ((*devices)[0].Name, " d1 ");
  EXPECT_EQ((*devices)[1].Name, "d2");

  auto rows = st->ListDeviceProjects();
  ASSERT_TRUE(rows.ok());
  // Three projects were sent. The one with the blank key is dropped without failing the rest of
  // the report.
  ASSERT_EQ(rows->size(), 2u);
  // The scp-like form git@CodeHost:Team/Repo.git becomes an https key: the host is lowercased, the
  // path keeps its case and the .git ending goes.
  EXPECT_EQ((*rows)[1].ProjectKey, "https://codehost/Team/Repo");
  EXPECT_EQ((*rows)[1].Ahead, 1);
  EXPECT_TRUE((*rows)[1].Dirty);
  ASSERT_TRUE((*rows)[1].LastFetchAt);
  // Times are kept in UTC: 10:05:09 at +02:00 is 08:05:09Z.
  EXPECT_EQ(store::fmtTS(*(*rows)[1].LastFetchAt), "2025-03-01T08:05:09Z");
  EXPECT_FALSE((*rows)[0].LastFetchAt);
  json ps = projects();
  ASSERT_EQ(ps.size(), 2u);
  // No create() came before this: the heartbeat alone made the project and its binding.
  EXPECT_EQ(ps[1]["bindings"][0]["local_path"], "/src/repo");

  // d2 already has a device row, so its next heartbeat runs into the refused UPDATE.
  refuse("refuse", "UPDATE", "devices", "disk <full>");
  Response r = call("POST", "/api/v1/heartbeat", R"({"device_id":"d2"})");
  expectError(r, 500, "disk <full>");
  // Checked on the raw body, since parsing turns the escapes back into angle brackets and would
  // hide whether they were sent.
  EXPECT_NE(r.body.find("disk \\u003cfull\\u003e"), std::string::npos);
}

// Served by the HTTP server, a heartbeat leaves the I/O thread free and is
// answered once its commit has ended, with its own outcome.
TEST_P(ProjectsAPI, HeartbeatsAreAnsweredAfterTheirCommit) {
  Answer a = callDeferred(
      "POST", "/api/v1/heartbeat",
      R"({"device_id":"d1","projects":[{"project_key":"https://h/r","local_path":"/r"}]})");
  EXPECT_TRUE(a.deferred);
  EXPECT_EQ(expect(a.resp, 200), json({{"ok", true}}));
  // Committed when answered: a reading connection sees it.
  auto rows = st->ListDeviceProjects();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);

  // The condition limits the refusal to bindings with the path /bad, so the failure comes from
  // inside the store's work.
  refuse("refuse", "INSERT", "project_bindings", "refused", "NEW.local_path='/bad'");
  a = callDeferred(
      "POST", "/api/v1/heartbeat",
      R"({"device_id":"d2","projects":[{"project_key":"https://h/r","local_path":"/bad"}]})");
  EXPECT_TRUE(a.deferred);
  expectError(a.resp, 500, "refused");
  // Refused before the store: answered at once.
  a = callDeferred("POST", "/api/v1/heartbeat", R"({"device_id":" "})");
  EXPECT_FALSE(a.deferred);
  expectError(a.resp, 400, "device_id is required");
  // Only d1 is left: the failed binding insert took d2's device row with it, so a heartbeat is
  // stored whole or not at all.
  EXPECT_EQ(st->ListDevices()->size(), 1u);
}

TEST_P(ProjectsAPI, OverviewGroupsTheLatestReportsByKey) {
  EXPECT_EQ(expect(call("GET", "/api/v1/overview"), 200),
            json::parse(R"({"devices":[],"projects":[]})"));

  beat({{"device_id", "d2"},
        {"name", "Zed"},
        {"projects",
         {{{"project_key", "https://h/b"}, {"name", ""}},
          {{"project_key", "git@h:a.git"}, {"name", "A2"}}}}});
  beat({{"device_id", "d1"},
        {"name", "alpha"},
        {"projects",
         {{{"project_key", "https://h/b"},
           {"name", "B"},
           {"branch", "dev"},
           {"behind", 3},
           {"last_fetch_at", "2025-03-01T08:00:00Z"}}}}});
  // A report from a device without a device row.
  sql("INSERT INTO device_projects(device_id, project_key, name, updated_at) "
      "VALUES('d0', 'https://h/b', 'B0', '2025-01-01T00:00:00Z')");
  // The overview shows reports, not the project records.
  auto b = st->GetProject(1);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(st->RenameProject(b->ID, "renamed").ok());

  json o = expect(call("GET", "/api/v1/overview"), 200);
  // d0 has a report but no device row, so it is missing here and appears only inside its project
  // group.
  ASSERT_EQ(o["devices"].size(), 2u);
  EXPECT_EQ(o["devices"][0]["name"], "Zed");
  EXPECT_EQ(o["devices"][1]["name"], "alpha");
  EXPECT_EQ(o["devices"][0].size(), 5u);

  // Groups are sorted by key: h/a comes first although d2 reported h/b before it.
  ASSERT_EQ(o["projects"].size(), 2u);
  EXPECT_EQ(o["projects"][0]["key"], "https://h/a");
  EXPECT_EQ(o["projects"][0]["name"], "A2");
  const json& g = o["projects"][1];
  EXPECT_EQ(g["key"], "https://h/b");
  EXPECT_EQ(g["name"], "B0");  // the first non-empty name in device order
  // Within a group the devices go by id, d0, d1, d2, unlike the top-level list, where d2 comes
  // before d1.
  ASSERT_EQ(g["devices"].size(), 3u);
  EXPECT_EQ(g["devices"][0]["device_id"], "d0");
  EXPECT_EQ(g["devices"][0]["device_name"], "");
  EXPECT_EQ(g["devices"][1]["device_name"], "alpha");
  EXPECT_EQ(g["devices"][2]["device_name"], "Zed");
  EXPECT_EQ(g["devices"][1]["branch"], "dev");
  EXPECT_EQ(g["devices"][1]["behind"], 3);
  EXPECT_EQ(g["devices"][1]["last_fetch_at"], "2025-03-01T08:00:00Z");
  // A fetch time that was never reported is left out, not sent as null.
  EXPECT_FALSE(g["devices"][2].contains("last_fetch_at"));
  EXPECT_EQ(g["devices"][0]["updated_at"], "2025-01-01T00:00:00Z");
  // Key order of the wire form.
  std::string body = call("GET", "/api/v1/overview").body;
  // Has to search the raw text, because nlohmann::json sorts object keys when it parses. The
  // pattern stops at the opening quote of updated_at, whose value the test doesn't control.
  EXPECT_NE(
      body.find(
          R"({"key":"https://h/a","name":"A2","devices":[{"device_id":"d2","device_name":"Zed",)"
          R"("branch":"","ahead":0,"behind":0,"dirty":false,"updated_at":")"),
      std::string::npos)
      << body;
  EXPECT_EQ(body.rfind(R"({"devices":[{"id":"d2")", 0), 0u) << body;

  sql("ALTER TABLE device_projects RENAME TO gone");
  Response r = call("GET", "/api/v1/overview");
  EXPECT_EQ(r.status, 500);
  // The wording differs by backend and may have text around it, so the test asks only that the
  // missing-table message is contained.
  EXPECT_NE(expect(r, 500)["error"].get<std::string>().find(db->NoSuchTable("device_projects")),
            std::string::npos);
}

TEST_P(ProjectsAPI, CreateValidatesInOrderAndDerivesTheName) {
  // The blank-key body lacks a device_id as well and still reports project_key, which shows that
  // the key is checked first.
  struct Bad {
    std::string body;
    std::string error;
  } bad[] = {
      {"", "invalid json"},
      {R"({"project_key":1})", "invalid json"},
      {R"({"project_key":"  "})", "project_key is required"},
      {R"({"device_id":"d1"})", "project_key is required"},
      {R"({"project_key":"https://h/r"})", "device_id is required"},
      {R"({"project_key":"https://h/r","device_id":" "})", "device_id is required"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    expectError(call("POST", "/api/v1/projects", c.body), 400, c.error);
  }
  EXPECT_EQ(projects().size(), 0u);

  // An empty or blank name is derived from the last path segment of the key without .git. The ftp
  // key itself stays as sent, .git included, yet its name is "pack". A key ending in a slash has
  // no last segment, so the whole key becomes the name. A given name is only trimmed.
  struct Good {
    std::string key, name;
    std::string wantKey, wantName;
  } good[] = {
      {"https://CodeHost/Team/Repo.git", "", "https://codehost/Team/Repo", "Repo"},
      {"git@CodeHost:Team/Tool.git", " \t", "https://codehost/Team/Tool", "Tool"},
      {"ftp://h/dir/pack.git", "", "ftp://h/dir/pack.git", "pack"},
      {"solo", "", "solo", "solo"},
      {"ftp://h/dir/", "", "ftp://h/dir/", "ftp://h/dir/"},
      {"https://h/t/x", "  Given  ", "https://h/t/x", "Given"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.key);
    json p = create({{"project_key", c.key},
                     {"name", c.name},
                     {"device_id", " d1 "},
                     {"local_path", " /src "}});
    EXPECT_EQ(p["project_key"], c.wantKey);
    EXPECT_EQ(p["name"], c.wantName);
    // Create trims the device id, while a heartbeat stores " d1 " with its spaces.
    EXPECT_EQ(p["created_by"], "d1");
    ASSERT_EQ(p["bindings"].size(), 1u);
    EXPECT_EQ(p["bindings"][0]["device_id"], "d1");
    EXPECT_EQ(p["bindings"][0]["local_path"], "/src");
    // Statuses come from heartbeats, so a project that was only created has an empty array.
    EXPECT_EQ(p["statuses"], json::array());
    EXPECT_FALSE(p.contains("archived_at"));
  }
}

TEST_P(ProjectsAPI, CreatingAgainKeepsTheProjectAndMeetsHeartbeats) {
  json first = create(
      {{"project_key", "git@CodeHost:Team/Repo.git"}, {"device_id", "d1"}, {"name", "Mine"}});
  json again = create(
      {{"project_key", "https://CodeHost/Team/Repo"}, {"device_id", "d1"}, {"local_path", "/new"}});
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["name"], "Repo");  // a derived name is a name too
  // The same device again updates its binding and adds no second one.
  ASSERT_EQ(again["bindings"].size(), 1u);
  EXPECT_EQ(again["bindings"][0]["local_path"], "/new");

  // A third spelling of the same key: the ssh user and port 22 are dropped as well.
  beat({{"device_id", "d2"},
        {"projects", {{{"project_key", "ssh://git@codehost:22/Team/Repo.git"}}}}});
  json ps = projects();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0]["bindings"].size(), 2u);
  // Two devices are bound, but only d2 has sent a heartbeat.
  EXPECT_EQ(ps[0]["statuses"].size(), 1u);
  EXPECT_EQ(ps[0]["statuses"][0]["device_name"], "d2");
}

TEST_P(ProjectsAPI, UpdateFailuresInOrder) {
  json p = create({{"project_key", "https://h/r"}, {"device_id", "d1"}});
  const std::string missing = "/api/v1/projects/" + std::to_string(p["id"].get<int64_t>() + 1);
  // The bodies are broken on purpose to show the order: a bad id wins over bad JSON, and so does a
  // missing project. Only then are the body and its fields checked.
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/v1/projects/abc", "{", 400, "invalid id"},
      {"/api/v1/projects/1.0", "{}", 400, "invalid id"},
      {missing, "{", 404, "project not found"},
      {path(p), "", 400, "invalid json"},
      {path(p), R"({"restore":"yes"})", 400, "invalid json"},
      {path(p), R"({"local_path":"/x"})", 400, "device_id is required to set local_path"},
      {path(p), R"({"local_path":"/x","device_id":"  "})", 400,
       "device_id is required to set local_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    expectError(call("PATCH", c.target, c.body), c.status, c.error);
  }
  EXPECT_EQ(projects()[0], p);  // nothing changed

  // Not atomic: the rename before the failing binding stays.
  expectError(call("PATCH", path(p), R"({"name":" New ","local_path":"/x"})"), 400,
              "device_id is required to set local_path");
  // The 400 above had already renamed the project, with the name trimmed.
  EXPECT_EQ(projects()[0]["name"], "New");

  refuse("refuse", "UPDATE OF name", "projects", "no names");
  expectError(call("PATCH", path(p), R"({"name":"x"})"), 500, "no names");
}

TEST_P(ProjectsAPI, UpdateAppliesEachChangePresent) {
  json p = create({{"project_key", "https://h/r"}, {"device_id", "d1"}, {"local_path", "/one"}});
  // Taking away the only binding archives the project, which is the state that restore needs.
  ASSERT_TRUE(st->DeleteBinding(p["id"].get<int64_t>(), "d1").ok());
  json archived = projects("?archived=1")[0];
  ASSERT_TRUE(archived.contains("archived_at"));

  // restore:false, null values and unknown keys change nothing.
  EXPECT_EQ(
      expect(call("PATCH", path(p), R"({"restore":false,"name":null,"local_path":null,"x":1})"),
             200),
      archived);

  json r = expect(call("PATCH", path(p),
                       R"({"restore":true,"name":"  ","device_id":" d2 ","local_path":" /two "})"),
                  200);
  EXPECT_FALSE(r.contains("archived_at"));
  EXPECT_EQ(r["name"], "");  // a blank name is a name
  ASSERT_EQ(r["bindings"].size(), 1u);
  EXPECT_EQ(r["bindings"][0]["device_id"], " d2 ");  // the id as sent
  // The path is trimmed although the device id beside it is not.
  EXPECT_EQ(r["bindings"][0]["local_path"], "/two");
  EXPECT_EQ(projects()[0], r);
}

TEST_P(ProjectsAPI, UnbindArchivesWithTheLastBinding) {
  json p = create({{"project_key", "https://h/r"}, {"device_id", "d1"}});
  // The same key with another device adds a second binding to the project, so removing one of them
  // doesn't archive it yet.
  create({{"project_key", "https://h/r"}, {"device_id", "d2"}});
  // %20%09 decodes to a space and a tab, which counts as no device.
  struct Case {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"/api/v1/projects/x/bindings/d1", 400, "invalid id"},
      {path(p) + "/bindings/%20%09", 400, "device is required"},
      {"/api/v1/projects/999/bindings/d1", 404, "project not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    expectError(call("DELETE", c.target), c.status, c.error);
  }

  auto unbind = [&](const std::string& device) {
    Response r = call("DELETE", path(p) + "/bindings/" + device);
    // The raw body is checked because key order is lost once it is parsed.
    EXPECT_EQ(r.body.find("{\"archived\":"), 0u) << r.body;
    return expect(r, 200);
  };
  // Unbinding a device that was never bound succeeds and changes nothing.
  EXPECT_EQ(unbind("nobody"), json({{"archived", false}, {"ok", true}}));
  // The device is trimmed after decoding, so this removes d2. The next call proves it, as d1 is
  // then the last binding.
  EXPECT_EQ(unbind("%20d2%20"), json({{"archived", false}, {"ok", true}}));
  EXPECT_EQ(unbind("d1"), json({{"archived", true}, {"ok", true}}));
  EXPECT_EQ(projects().size(), 0u);
  // Only the value 1 is shown to list archived projects; "true" gives the same empty list as no
  // query.
  EXPECT_EQ(projects("?archived=true").size(), 0u);
  json archived = projects("?archived=1");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0]["bindings"], json::array());

  refuse("refuse", "DELETE", "project_bindings", "kept");
  // Binds d1 again so that the refused DELETE has a row to hit.
  create({{"project_key", "https://h/r"}, {"device_id", "d1"}});
  expectError(call("DELETE", path(p) + "/bindings/d1"), 500, "kept");
}

// Only a missing project is "project not found": a lookup that fails in the
// store answers 500 with the store's own text, a broken table and a closed
// store alike.
TEST_P(ProjectsAPI, LookupsThatFailInTheStoreAnswer500) {
  json p = create({{"project_key", "https://h/r"}, {"device_id", "d1"}});
  auto lookups = [&](const std::string& error) {
    // Project 999 doesn't exist, yet it must not answer 404 here, because a failed lookup can't
    // tell whether a project is missing.
    for (const auto& target : {path(p), std::string("/api/v1/projects/999")}) {
      SCOPED_TRACE(target);
      expectError(call("PATCH", target, "{}"), 500, error);
      expectError(call("DELETE", target + "/bindings/d1"), 500, error);
    }
  };
  sql("ALTER TABLE projects RENAME TO gone");
  // The expected text is taken from the same store call, so it fits each backend. The next check
  // makes sure it really is the missing-table error before it is used.
  const std::string broken = st->GetProject(1).status().message();
  ASSERT_NE(broken.find(db->NoSuchTable("projects")), std::string::npos) << broken;
  lookups(broken);
  // The table is put back first, so that the closed store is the only cause of the failures that
  // follow.
  sql("ALTER TABLE gone RENAME TO projects");
  ASSERT_TRUE(st->Close().ok());
  lookups(st->GetProject(1).status().message());
}

}  // namespace
}  // namespace api
