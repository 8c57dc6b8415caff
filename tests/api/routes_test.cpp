// The service's route table through the router: which row takes a request,
// and which rows are behind the token. Driven in-process (no sockets).
#include <gtest/gtest.h>

#include <string>

#include "api/api.h"

namespace api {
namespace {

// Every row answers with its pattern and path values, so a case can say
// which route took the request.
Router stubTable(const std::string& token) {
  return routes(
      [](const RouteEntry& e) -> Handler {
        std::string pattern(e.pattern);
        return [pattern](Request& req, Response& resp) {
          resp.status = 200;
          resp.body = pattern;
          for (const auto& [k, v] : req.pathValues) resp.body += " " + k + "=" + v;
        };
      },
      token);
}

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;   // for 200: the pattern and values; else the body
  std::string allow;  // for 405
};

TEST(RouteTable, MethodAndPathPickTheRoute) {
  Router r = stubTable("tok");
  const RouteCase cases[] = {
      {"GET", "/api/v1/health", 200, "GET /api/v1/health", ""},
      {"HEAD", "/api/v1/health", 200, "GET /api/v1/health", ""},
      {"GET", "/api/v1/mirrors", 200, "GET /api/v1/mirrors", ""},
      {"POST", "/api/v1/mirrors", 200, "POST /api/v1/mirrors", ""},
      {"PATCH", "/api/v1/mirrors/7", 200, "PATCH /api/v1/mirrors/{id} id=7", ""},
      {"DELETE", "/api/v1/mirrors/+7", 200, "DELETE /api/v1/mirrors/{id} id=+7", ""},
      {"POST", "/api/v1/mirrors/7/sync", 200, "POST /api/v1/mirrors/{id}/sync id=7", ""},
      {"GET", "/api/v1/mirrors/7/assets?x=1", 200, "GET /api/v1/mirrors/{id}/assets id=7", ""},
      {"GET", "/api/v1/mirrors/7/history", 200, "GET /api/v1/mirrors/{id}/history id=7", ""},
      {"DELETE", "/api/v1/projects/3/bindings/my%2Fbox%20a", 200,
       "DELETE /api/v1/projects/{id}/bindings/{device} id=3 device=my/box a", ""},
      {"GET", "/api/v1/events", 200, "GET /api/v1/events", ""},
      {"POST", "/api/v1/imports", 200, "POST /api/v1/imports", ""},
      {"HEAD", "/metrics", 200, "GET /metrics", ""},
      // GET / takes every GET and HEAD that nothing else takes.
      {"GET", "/", 200, "GET /", ""},
      {"GET", "/api/v1/mirrors/7", 200, "GET /", ""},
      {"HEAD", "/api/v1/nothing", 200, "GET /", ""},
      {"GET", "/api/v1/mirrors/", 200, "GET /", ""},  // no trailing-slash match
      {"GET", "/api/v1/health/", 200, "GET /", ""},
      // Paths that routes match for other methods only: 405 with the sorted list.
      {"PUT", "/api/v1/mirrors/7", 405, "Method Not Allowed\n", "DELETE, GET, HEAD, PATCH"},
      {"DELETE", "/api/v1/mirrors", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/api/v1/mirrors/7/sync", 200, "GET /", ""},
      {"PUT", "/api/v1/mirrors/7/sync", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"POST", "/api/v1/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/metrics", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PATCH", "/api/v1/projects/1/bindings/d", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      // An empty segment is no {id}: the path is not clean and is redirected first.
      {"PATCH", "/api/v1/mirrors//", 301, "", ""},
      // The webhook rows take every method; GET and HEAD reach the console first.
      {"POST", "/api/v1/webhooks/github", 200, "/api/v1/webhooks/github", ""},
      {"PUT", "/api/v1/webhooks/gitlab", 200, "/api/v1/webhooks/gitlab", ""},
      {"GET", "/api/v1/webhooks/gitea", 200, "GET /", ""},
      {"POST", "/api/v1/webhooks/other", 405, "Method Not Allowed\n", "GET, HEAD"},
      // Method names are case-sensitive.
      {"get", "/api/v1/mirrors", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = NewRequest(c.method, c.target, {}, {{"Authorization", "Bearer tok"}});
    Response resp;
    r.ServeHTTP(req, resp);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(resp.Get("Allow"), c.allow);
    if (c.status == 405) {
      EXPECT_EQ(resp.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(RouteTable, OnlyHealthConsoleAndWebhooksAreOpen) {
  std::vector<std::string_view> open;
  for (const auto& e : routeTable()) {
    if (!e.token) open.push_back(e.pattern);
  }
  // The webhooks are signed by their senders instead.
  EXPECT_EQ(open, (std::vector<std::string_view>{"GET /api/v1/health", "/api/v1/webhooks/github",
                                                 "/api/v1/webhooks/gitea",
                                                 "/api/v1/webhooks/gitlab", "GET /"}));
  for (const std::string token : {"tok", ""}) {
    SCOPED_TRACE("token '" + token + "'");
    Router r = stubTable(token);
    for (const auto& e : routeTable()) {
      std::string_view p = e.pattern;
      const bool anyMethod = p.starts_with('/');
      std::string method(anyMethod ? "POST" : p.substr(0, p.find(' ')));
      std::string path(anyMethod ? p : p.substr(p.find(' ') + 1));
      for (auto pos = path.find('{'); pos != std::string::npos; pos = path.find('{')) {
        path.replace(pos, path.find('}') - pos + 1, "1");
      }
      Request req = NewRequest(method, path);
      Response resp;
      r.ServeHTTP(req, resp);
      EXPECT_EQ(resp.status, e.token ? 401 : 200) << e.pattern;
    }
  }
}

}  // namespace
}  // namespace api
