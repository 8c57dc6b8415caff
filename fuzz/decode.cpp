// Request bodies into the real request records: the bytes are the body of
// one of the endpoints that decode one (the first byte picks which: H the
// heartbeat, M a new mirror, m a mirror's change, P a new project, p a
// project's change; any other byte by its value modulo 5), sent
// through the service's own handler on a real store in a temporary
// directory. Every answer is JSON of the expected statuses; a store error
// (500) never comes from a body; the same heartbeat or change sent again is
// answered the same; a created mirror is refused the second time as the
// same canonical source, and is deleted again so the store stays small.
//
// The engine has no Gitea or GitHub client and no body reaches the sync
// endpoint, so nothing leaves the machine.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/api.h"
#include "check.h"
#include "mirror/engine.h"
#include "store/store.h"

namespace {

constexpr const char* kToken = "fuzz";

struct Service {
  std::string dir;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<mirror::Engine> engine;
  api::Handler handler;
  int64_t mirrorID = 0;
  int64_t projectID = 0;
};
Service* svc = nullptr;

api::Response call(std::string_view method, const std::string& target, std::string body) {
  api::Request req = api::NewRequest(method, target, std::move(body),
                                     {{"Authorization", std::string("Bearer ") + kToken}});
  api::Response resp;
  svc->handler(req, resp);
  return resp;
}

std::string show(std::string_view what, const api::Response& r) {
  return std::string(what) + ": " + std::to_string(r.status) + " " + fuzz::Show(r.body);
}

// The wire form of every JSON answer, parsed.
nlohmann::json answer(std::string_view what, const api::Response& r) {
  CHECK(r.Get("Content-Type") == "application/json; charset=utf-8", show(what, r));
  CHECK(!r.body.empty() && r.body.find('\n') == r.body.size() - 1, show(what, r));
  auto v = nlohmann::json::parse(r.body, nullptr, false);
  CHECK(!v.is_discarded() && v.is_object(), show(what, r));
  return v;
}

bool oneOf(int status, std::initializer_list<int> allowed) {
  for (int s : allowed) {
    if (s == status) return true;
  }
  return false;
}

int64_t created(const char* what, const api::Response& r) {
  auto v = answer(what, r);
  CHECK(r.status == 201 && v.contains("id") && v["id"].is_number_integer(), show(what, r));
  return v["id"].get<int64_t>();
}

void stop() {
  if (!svc) return;
  svc->handler = nullptr;
  svc->engine.reset();
  (void)svc->store->Close();
  svc->store.reset();
  std::error_code ec;
  std::filesystem::remove_all(svc->dir, ec);
}

std::string tempDir() {
  std::string base = "/dev/shm";  // the store's writes cost no disk there
  if (std::error_code ec; !std::filesystem::is_directory(base, ec)) {
    const char* t = std::getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
  std::string tmpl = base + "/ferncot-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  return tmpl;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  svc = new Service;  // lives for the whole process
  svc->dir = tempDir();
  auto st = store::Store::Open(svc->dir + "/ferncot.db");
  CHECK(st.ok(), st.status().message());
  svc->store = std::move(*st);
  mirror::EngineOptions o;
  o.store = svc->store.get();
  o.dataDir = svc->dir + "/data";
  svc->engine = std::make_unique<mirror::Engine>(o);
  svc->handler = api::New(*svc->store, *svc->engine, kToken, std::chrono::minutes(30), {});
  std::atexit(stop);

  // The records the changes go to.
  svc->mirrorID = created("fixture mirror", call("POST", "/api/v1/mirrors",
                                                 R"({"source_url":"https://h.invalid/o/r"})"));
  svc->projectID = created("fixture project",
                           call("POST", "/api/v1/projects",
                                R"({"project_key":"https://h.invalid/o/r","device_id":"d"})"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(fuzz::Text(data + 1, size - 1));
  const std::string mirror = "/api/v1/mirrors/" + std::to_string(svc->mirrorID);
  const std::string project = "/api/v1/projects/" + std::to_string(svc->projectID);

  int route = data[0] % 5;
  switch (data[0]) {
    case 'H':
      route = 0;
      break;
    case 'M':
      route = 1;
      break;
    case 'm':
      route = 2;
      break;
    case 'P':
      route = 3;
      break;
    case 'p':
      route = 4;
      break;
  }
  switch (route) {
    case 0: {
      api::Response r = call("POST", "/api/v1/heartbeat", body);
      answer("heartbeat", r);
      CHECK(oneOf(r.status, {200, 400}), show("heartbeat", r));
      api::Response again = call("POST", "/api/v1/heartbeat", body);
      CHECK(again.status == r.status && again.body == r.body,
            show("heartbeat", r) + " then " + show("the same again", again));
      break;
    }
    case 1: {
      api::Response r = call("POST", "/api/v1/mirrors", body);
      auto v = answer("create mirror", r);
      CHECK(oneOf(r.status, {201, 400, 409}), show("create mirror", r));
      if (r.status != 201) break;
      const auto id = v["id"].get<int64_t>();
      const auto url = v["source_url"].get<std::string>();
      api::Response again = call("POST", "/api/v1/mirrors", body);
      auto e = answer("create mirror again", again);
      CHECK(again.status == 409 && e["error"] == "mirror already exists: " + url,
            show("create mirror", r) + " then " + show("the same again", again));
      api::Response del = call("DELETE", "/api/v1/mirrors/" + std::to_string(id), {});
      CHECK(del.status == 204 && del.body.empty(), show("delete mirror", del));
      break;
    }
    case 2: {
      api::Response r = call("PATCH", mirror, body);
      answer("change mirror", r);
      CHECK(oneOf(r.status, {200, 400}), show("change mirror", r));
      api::Response again = call("PATCH", mirror, body);
      CHECK(again.status == r.status && again.body == r.body,
            show("change mirror", r) + " then " + show("the same again", again));
      break;
    }
    case 3: {
      api::Response r = call("POST", "/api/v1/projects", body);
      answer("create project", r);
      CHECK(oneOf(r.status, {201, 400}), show("create project", r));
      api::Response again = call("POST", "/api/v1/projects", body);
      CHECK(again.status == r.status,
            show("create project", r) + " then " + show("the same again", again));
      break;
    }
    default: {
      api::Response r = call("PATCH", project, body);
      answer("change project", r);
      CHECK(oneOf(r.status, {200, 400}), show("change project", r));
      api::Response again = call("PATCH", project, body);
      CHECK(again.status == r.status,
            show("change project", r) + " then " + show("the same again", again));
      break;
    }
  }
  return 0;
}
