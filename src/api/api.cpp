/*
 * Builds the service's HTTP handler and holds the helpers its endpoints answer through. New puts a
 * Server and a Router in one shared object, and routes walks routeTable, turning each row's member
 * function into a handler, wrapped first by the token check where the row asks for it and then by
 * the counting. A request thus goes through the router, the counting and the token check before
 * the endpoint runs. Endpoints reach the store through the Server and fill the Response with
 * writeJSON, fail or failStore; static files come from the in-memory tree.
 */
#include "api/api.h"

#include <cassert>
#include <memory>
#include <utility>

#include "core/text.h"
#include "core/time.h"
#include "metrics/service.h"
#include "server/redirect.h"
#include "store/store.h"

namespace api {

namespace {

// Compares in time that depends only on the length of the received value,
// so the response time tells nothing about how much of the token matched.
bool constantTimeEqual(std::string_view got, std::string_view want) {
  // A difference in length is recorded up front and later ORs cannot clear it, so "Bearer ab"
  // fails against "Bearer abc" although all its 9 bytes match.
  unsigned char diff = got.size() == want.size() ? 0 : 1;
  for (size_t i = 0; i < got.size(); ++i) {
    // Past the end of want a zero stands in, which keeps the index in range while the loop still
    // runs over the whole received value.
    unsigned char w = i < want.size() ? static_cast<unsigned char>(want[i]) : 0;
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(got[i]) ^ w);
  }
  return diff == 0;
}

std::string_view contentTypeOf(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
  };
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot counts only in the last path segment: "v1.2/readme" has its dot before the slash and
  // gets the fallback type, while "app.min.JS" is looked up as ".js".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = core::ToLowerASCII(name.substr(dot));
    for (const auto& [e, t] : kTypes) {
      if (ext == e) return t;
    }
  }
  return "application/octet-stream";
}

// http.FileServer's redirect: relative, so that it works under any prefix.
void localRedirect(const Request& req, Response& resp, std::string location) {
  // The query survives the redirect: "./" with the raw query "v=1" becomes "./?v=1".
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  resp.Set("Location", std::move(location));
  resp.status = 301;
}

void serveFile(Response& resp, std::string_view name, const std::string& content) {
  resp.status = 200;
  resp.Set("Content-Type", std::string(contentTypeOf(name)));
  resp.body = content;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// next, counted in rm when it has answered.
Handler observed(metrics::RouteMetrics rm, Handler next) {
  return [rm, next = std::move(next)](Request& req, Response& resp) {
    const auto start = std::chrono::steady_clock::now();
    // The status is read only after next returns, because next is what sets it.
    next(req, resp);
    rm.Observe(resp.status, secondsSince(start));
  };
}

}  // namespace

// In the initialisers a name inside the parentheses is the parameter, not the member. The strings
// and the file tree are moved, so a constructor body would have to read the members instead.
Server::Server(store::Store& store, mirror::Engine& engine, std::string authToken,
               std::chrono::nanoseconds defaultInterval, WebFiles web, Options opts)
    : store(store),
      engine(engine),
      authToken(std::move(authToken)),
      defaultInterval(defaultInterval),
      web(std::move(web)),
      github(opts.github),
      serviceMetrics(opts.metrics),
      webhookSecret(std::move(opts.webhookSecret)) {}

// The api:: is needed: inside the class plain auth finds this one-argument member, which hides the
// free function.
Handler Server::auth(Handler next) const { return api::auth(authToken, std::move(next)); }

void Server::health(const Request& req, Response& resp) const { api::health(req, resp); }

void Server::staticFiles(const Request& req, Response& resp) const { serveStatic(web, req, resp); }

const std::vector<RouteEntry>& routeTable() {
  // Built on the first call and kept until the process ends, so a handler may hold a reference to
  // a row.
  static const std::vector<RouteEntry> kTable = {
      {"GET /api/v1/health", &Server::health, false},
      {"GET /api/v1/mirrors", &Server::listMirrors, true},
      {"POST /api/v1/mirrors", &Server::createMirror, true},
      {"PATCH /api/v1/mirrors/{id}", &Server::updateMirror, true},
      {"DELETE /api/v1/mirrors/{id}", &Server::deleteMirror, true},
      {"POST /api/v1/mirrors/{id}/sync", &Server::syncMirror, true},
      {"GET /api/v1/mirrors/{id}/assets", &Server::listAssets, true},
      {"GET /api/v1/mirrors/{id}/history", &Server::listHistory, true},
      {"POST /api/v1/heartbeat", &Server::heartbeat, true},
      {"GET /api/v1/overview", &Server::overview, true},
      {"GET /api/v1/projects", &Server::listProjects, true},
      {"POST /api/v1/projects", &Server::createProject, true},
      {"PATCH /api/v1/projects/{id}", &Server::updateProject, true},
      {"DELETE /api/v1/projects/{id}/bindings/{device}", &Server::unbindProject, true},
      {"GET /api/v1/events", &Server::listEvents, true},
      {"POST /api/v1/imports", &Server::importAccount, true},
      // Signed by their senders instead; no method, so that every method
      // reaches the handler (GET and HEAD go to the console first).
      {"/api/v1/webhooks/github", &Server::githubWebhook, false},
      {"/api/v1/webhooks/gitea", &Server::giteaWebhook, false},
      {"/api/v1/webhooks/gitlab", &Server::gitlabWebhook, false},
      {"GET /metrics", &Server::scrape, true},
      {"GET /", &Server::staticFiles, false},
  };
  return kTable;
}

Router routes(const std::function<Handler(const RouteEntry&)>& handlerOf,
              const std::string& authToken, metrics::ServiceMetrics* serviceMetrics) {
  Router r;
  for (const auto& e : routeTable()) {
    Handler h = handlerOf(e);
    // The order of the two wrappers matters: with the token check inside the counting, a 401 is
    // counted under its route. The other way round, refused requests would not be counted there.
    if (e.token) h = auth(authToken, std::move(h));
    if (serviceMetrics != nullptr) {
      // Resolved once here, so that a request costs no look-up.
      auto rm = serviceMetrics->ForRoute(e.pattern);
      assert(rm.ok() && "a route has one label value");
      // With asserts compiled out, a route whose metrics cannot be resolved is still served, just
      // not counted.
      if (rm.ok()) h = observed(*rm, std::move(h));
    }
    core::Status st = r.Handle(e.pattern, std::move(h));
    assert(st.ok() && "the route table is fixed and valid");
    (void)st;
  }
  return r;
}

Handler New(store::Store& store, mirror::Engine& engine, std::string authToken,
            std::chrono::nanoseconds defaultInterval, WebFiles web, Options opts) {
  struct Service {
    Service(store::Store& st, mirror::Engine& en, std::string token, std::chrono::nanoseconds d,
            WebFiles w, Options o)
        : server(st, en, std::move(token), d, std::move(w), std::move(o)) {}
    // Declared before the router, so it is destroyed after it: the router's handlers point into
    // this Server.
    Server server;
    Router router;
  };
  auto svc = std::make_shared<Service>(store, engine, std::move(authToken), defaultInterval,
                                       std::move(web), std::move(opts));
  // A plain pointer on purpose: a handler holding svc would make the router own the object it
  // lives in, and the count would never reach zero. The handler returned below holds svc and keeps
  // the pointer valid.
  const Server* srv = &svc->server;
  metrics::ServiceMetrics* const serviceMetrics = srv->serviceMetrics;
  svc->router = routes(
      [srv](const RouteEntry& e) -> Handler {
        auto fn = e.handler;
        return [srv, fn](Request& req, Response& resp) { (srv->*fn)(req, resp); };
      },
      srv->authToken, serviceMetrics);
  if (serviceMetrics == nullptr) {
    return [svc](Request& req, Response& resp) { svc->router.ServeHTTP(req, resp); };
  }
  // A bounded label for what no route takes: the raw path would make a
  // series of every path a client tries.
  auto other = serviceMetrics->ForRoute("other");
  assert(other.ok() && "a route has one label value");
  return [svc, other = *other](Request& req, Response& resp) {
    const auto start = std::chrono::steady_clock::now();
    svc->router.ServeHTTP(req, resp);
    // A request that a row took was already counted by observed, so counting it here as well would
    // count it twice.
    if (req.pattern.empty()) other.Observe(resp.status, secondsSince(start));
  };
}

Handler auth(std::string authToken, Handler next) {
  return [expected = "Bearer " + authToken, enabled = !authToken.empty(), next = std::move(next)](
             Request& req, Response& resp) {
    // The expected value is computed even without a token so that refusing
    // takes the same time either way.
    bool ok = constantTimeEqual(req.Header("Authorization"), expected);
    // With an empty token the expected value is "Bearer ", which a client could send and match;
    // enabled is what refuses it then.
    if (!enabled || !ok) {
      writeJSON(resp, 401, errObj("unauthorized"));
      return;
    }
    next(req, resp);
  };
}

void health(const Request&, Response& resp) {
  std::string now = core::FormatRFC3339(core::Now().UTC());
  // Capturing now by reference works because writeJSON calls the lambda before it returns.
  writeJSON(resp, 200, [&](core::JsonWriter& w) {
    w.BeginObject().Field("ok", true).Field("time", now).EndObject();
  });
}

void serveStatic(const WebFiles& web, const Request& req, Response& resp) {
  constexpr std::string_view kIndex = "/index.html";
  // The two arms make a temporary string, a copy of the path or "/", and the reference keeps it
  // alive to the end of the function. It is never empty, which url.back() below relies on.
  const std::string& url = req.path.empty() ? std::string("/") : req.path;
  // The size test must come first: for a shorter path the subtraction would wrap and compare would
  // throw. "/docs/index.html" is sent to "./", which a browser resolves to "/docs/".
  if (url.size() >= kIndex.size() &&
      url.compare(url.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    localRedirect(req, resp, "./");
    return;
  }
  std::string name = server::CleanURLPath(url);  // rooted and clean, a trailing "/" kept
  // File names in the tree carry no trailing slash, so it is dropped for the look-up; the root
  // stays "/". Only the root maps to an index: "/docs/" is looked up as the file "docs".
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name == "/") {
    if (auto it = web.find("index.html"); it != web.end()) {
      serveFile(resp, it->first, it->second);
      return;
    }
  } else if (auto it = web.find(std::string_view(name).substr(1)); it != web.end()) {
    // Tested on url, since name has lost its slash by now. "/app.js/" is redirected to
    // "../app.js", which resolves to "/app.js".
    if (url.back() == '/') {
      // A file asked for as a directory.
      localRedirect(req, resp, "../" + name.substr(name.rfind('/') + 1));
      return;
    }
    serveFile(resp, it->first, it->second);
    return;
  }
  PlainError(resp, 404, "404 page not found");
}

ErrorBody errObj(std::string message) { return ErrorBody{std::move(message)}; }

void WriteJSON(core::JsonWriter& w, const ErrorBody& e) {
  w.BeginObject().Field("error", e.error).EndObject();
}

void fail(Response& resp, int status, std::string message) {
  writeJSON(resp, status, errObj(std::move(message)));
}

void failStore(Response& resp, const core::Status& st, const StoreAnswers& answers) {
  // An expected failure without a text from the caller falls through to the 500 below, so a
  // handler that sets only alreadyExists answers a missing row with 500.
  if (st.code() == core::Code::kNotFound && !answers.notFound.empty()) {
    return fail(resp, 404, answers.notFound);
  }
  if (st.code() == core::Code::kAlreadyExists && !answers.alreadyExists.empty()) {
    return fail(resp, 409, answers.alreadyExists);
  }
  fail(resp, 500, st.message());
}

core::Result<int64_t> parseID(const Request& req) {
  int64_t id = 0;
  if (!core::ParseInt64(req.PathValue("id"), id)) return core::Errorf("invalid id");
  return id;
}

// On false the answer is already in resp, so the caller must return without writing another.
bool loadMirror(const Server& s, const Request& req, Response& resp, store::Mirror& out) {
  auto id = parseID(req);
  if (!id.ok()) {
    fail(resp, 400, "invalid id");
    return false;
  }
  auto m = s.store.GetMirror(*id);
  if (!m.ok()) {
    failStore(resp, m.status(), {.notFound = "mirror not found"});
    return false;
  }
  // out is assigned only on success; on every false return the caller's record is as it was.
  out = std::move(*m);
  return true;
}

}  // namespace api
