// Routing of the service's route table and of the Router's pattern forms,
// driven in-process (no sockets).
#include "api/router.h"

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
      {"DELETE", "/api/v1/projects/3/bindings/my%2Fbox%20a", 200,
       "DELETE /api/v1/projects/{id}/bindings/{device} id=3 device=my/box a", ""},
      {"GET", "/api/v1/events", 200, "GET /api/v1/events", ""},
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
      {"POST", "/", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PATCH", "/api/v1/projects/1/bindings/d", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      // An empty segment is no {id}: the path is not clean and is redirected first.
      {"PATCH", "/api/v1/mirrors//", 301, "", ""},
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

TEST(RouteTable, OnlyHealthAndConsoleAreOpen) {
  for (const std::string token : {"tok", ""}) {
    SCOPED_TRACE("token '" + token + "'");
    Router r = stubTable(token);
    for (const auto& e : routeTable()) {
      std::string_view p = e.pattern;
      std::string method(p.substr(0, p.find(' ')));
      std::string path(p.substr(p.find(' ') + 1));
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

TEST(Router, UncleanPathsAreRedirectedToTheirCleanForm) {
  Router r = stubTable("tok");
  const struct {
    std::string method, target, location;
  } cases[] = {
      {"GET", "//api/v1/health", "/api/v1/health"},
      {"GET", "/api//v1/mirrors?archived=1&x", "/api/v1/mirrors?archived=1&x"},
      {"POST", "/api/v1/./mirrors", "/api/v1/mirrors"},
      {"GET", "/api/v1/mirrors/7/..", "/api/v1/mirrors"},
      {"GET", "/a/b/../../..", "/"},
      {"GET", "/a/./", "/a/"},  // the trailing slash stays
      // Escapes are kept as sent: %2E%2E is not "..", and %2F no separator.
      {"GET", "/x/%2E%2E//y", "/x/%2E%2E/y"},
      {"GET", "/x/a%2Fb//c", "/x/a%2Fb/c"},
      // Non-ASCII bytes are escaped in Location.
      {"GET", "//\xC3\xA9", "/%c3%a9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request req = NewRequest(c.method, c.target, {}, {{"Authorization", "Bearer tok"}});
    Response resp;
    r.ServeHTTP(req, resp);
    EXPECT_EQ(resp.status, 301);
    EXPECT_EQ(resp.Get("Location"), c.location);
    if (c.method == "GET") {
      EXPECT_EQ(resp.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(resp.body.find("Moved Permanently"), std::string::npos);
    } else {
      EXPECT_EQ(resp.body, "");
      EXPECT_EQ(resp.Get("Content-Type"), "");
    }
  }
  // The HTML body escapes what it repeats.
  Request req = NewRequest("GET", "//a?q=<b>&c");
  Response resp;
  r.ServeHTTP(req, resp);
  EXPECT_EQ(resp.body, "<a href=\"/a?q=&lt;b&gt;&amp;c\">Moved Permanently</a>.\n\n");
}

TEST(Router, PatternForms) {
  Router r;
  auto echo = [](std::string name) {
    return [name](Request& req, Response& resp) {
      resp.body = name;
      for (const auto& [k, v] : req.pathValues) resp.body += " " + k + "=" + v;
    };
  };
  ASSERT_TRUE(r.Handle("GET /files/{path...}", echo("rest")).ok());
  ASSERT_TRUE(r.Handle("GET /files/{name}", echo("one")).ok());
  ASSERT_TRUE(r.Handle("GET /files/index", echo("literal")).ok());
  ASSERT_TRUE(r.Handle("/tree/", echo("tree")).ok());
  ASSERT_TRUE(r.Handle("GET /exact/{$}", echo("exact")).ok());
  ASSERT_TRUE(r.Handle("HEAD /h", echo("head")).ok());
  ASSERT_TRUE(r.Handle("GET /h", echo("get")).ok());

  const struct {
    std::string method, target;
    int status;
    std::string body, location;
  } cases[] = {
      {"GET", "/files/index", 200, "literal", ""},
      {"GET", "/files/other", 200, "one name=other", ""},
      {"GET", "/files/a/b%20c", 200, "rest path=a/b c", ""},
      {"GET", "/files/", 200, "rest path=", ""},
      {"DELETE", "/tree/x/y", 200, "tree", ""},
      {"GET", "/tree", 301, "", "/tree/"},  // only /tree/ is registered
      {"GET", "/tree?q=1", 301, "", "/tree/?q=1"},
      {"GET", "/exact/", 200, "exact", ""},
      {"GET", "/exact/more", 404, "404 page not found\n", ""},
      {"HEAD", "/h", 200, "head", ""},  // an exact method beats GET
      {"GET", "/h", 200, "get", ""},
      {"GET", "/nothing", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = NewRequest(c.method, c.target);
    Response resp;
    r.ServeHTTP(req, resp);
    EXPECT_EQ(resp.status, c.status);
    if (c.status != 301) {
      EXPECT_EQ(resp.body, c.body);
    }
    EXPECT_EQ(resp.Get("Location"), c.location);
  }

  EXPECT_FALSE(r.Handle("GET /files/{name}", echo("again")).ok());
  EXPECT_FALSE(r.Handle("GET /x/{a}/{a}", echo("dup")).ok());
  EXPECT_FALSE(r.Handle("GET /x/{rest...}/y", echo("mid")).ok());
  EXPECT_FALSE(r.Handle("GET /x/{bad", echo("bad")).ok());
  EXPECT_FALSE(r.Handle("GET x", echo("nopath")).ok());
}

TEST(Router, StarTarget) {
  Router r = stubTable("tok");
  Request opts = NewRequest("OPTIONS", "*");
  Response a;
  r.ServeHTTP(opts, a);
  EXPECT_EQ(a.status, 200);
  Request get = NewRequest("GET", "*");
  Response b;
  r.ServeHTTP(get, b);
  EXPECT_EQ(b.status, 400);
}

TEST(CleanPath, GoForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"a", "/a"},          {"/", "/"},          {"//", "/"},
      {"/a//b", "/a/b"},  {"/a/b/", "/a/b/"},   {"/a/./b", "/a/b"},  {"/a/../b", "/b"},
      {"/../a", "/a"},    {"/a/..", "/"},       {"/a/b/../", "/a/"}, {"/.", "/"},
      {"/a/.b", "/a/.b"}, {"/a/..b", "/a/..b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(RequestTarget, Parsing) {
  Request r = NewRequest("GET", "/a%20b/c%2Fd?x=1&y=%41");
  EXPECT_EQ(r.rawPath, "/a%20b/c%2Fd");
  EXPECT_EQ(r.path, "/a b/c/d");
  EXPECT_EQ(r.rawQuery, "x=1&y=%41");

  Request abs = NewRequest("GET", "http://example.com:80/p?q");
  EXPECT_EQ(abs.rawPath, "/p");
  EXPECT_EQ(abs.rawQuery, "q");

  for (const char* bad : {"/a%zz", "/a%4", "relative", "mailto:x"}) {
    Request req;
    req.method = "GET";
    EXPECT_FALSE(SetTarget(req, bad).ok()) << bad;
  }
}

TEST(RequestQuery, FirstValueDecoded) {
  Request r = NewRequest("GET", "/p?archived=1&archived=0&a+b=c+d&e=%zz&e=2&f;g=1&f=3&k");
  EXPECT_EQ(r.Query("archived"), "1");
  EXPECT_EQ(r.Query("a b"), "c d");
  EXPECT_EQ(r.Query("e"), "2");  // the undecodable pair is skipped
  EXPECT_EQ(r.Query("f"), "3");  // so is one with ";"
  EXPECT_EQ(r.Query("k"), "");
  EXPECT_EQ(r.Query("missing"), "");
}

}  // namespace
}  // namespace api
