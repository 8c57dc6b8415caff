// The router's pattern forms, matching order and its own answers
// (redirects, 404, 405), driven in-process (no sockets).
#include "server/router.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "server/redirect.h"

namespace server {
namespace {

// Each pattern answers 200 with itself and its path values.
Router echoTable(std::initializer_list<std::string> patterns) {
  Router r;
  for (const auto& p : patterns) {
    // The pattern is captured by copy because the handler runs long after this loop and the
    // initializer list are gone.
    core::Status st = r.Handle(p, [p](Request& req, Response& resp) {
      resp.status = 200;
      resp.body = p;
      for (const auto& [k, v] : req.pathValues) resp.body += " " + k + "=" + v;
    });
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and can't be used
    // in a function that returns a Router.
    EXPECT_TRUE(st.ok()) << p << ": " << st.message();
  }
  return r;
}

TEST(Router, UncleanPathsAreRedirectedToTheirCleanForm) {
  Router r =
      echoTable({"GET /", "GET /api/v1/health", "GET /api/v1/mirrors", "POST /api/v1/mirrors"});
  // In "/a/b/../../.." the first two ".." remove b and a, and the third has nothing left to
  // remove, so the path stops at the root.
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
    Request req = NewRequest(c.method, c.target);
    Response resp;
    r.ServeHTTP(req, resp);
    EXPECT_EQ(resp.status, 301);
    EXPECT_EQ(resp.Get("Location"), c.location);
    // A GET redirect carries a short HTML page with a link, while the POST one has neither a body
    // nor a Content-Type.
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
  // Unlike echoTable, these handlers set no status, so the 200 expected below is what a reply has
  // when its handler leaves it alone.
  auto echo = [](std::string name) {
    return [name](Request& req, Response& resp) {
      resp.body = name;
      for (const auto& [k, v] : req.pathValues) resp.body += " " + k + "=" + v;
    };
  };
  // The three /files patterns overlap and are registered from the widest to the narrowest. If
  // registration order decided, /files/index would answer "rest"; the rows below expect the most
  // specific pattern to win.
  ASSERT_TRUE(r.Handle("GET /files/{path...}", echo("rest")).ok());
  ASSERT_TRUE(r.Handle("GET /files/{name}", echo("one")).ok());
  ASSERT_TRUE(r.Handle("GET /files/index", echo("literal")).ok());
  ASSERT_TRUE(r.Handle("/tree/", echo("tree")).ok());
  // With {$} the pattern takes only /exact/ itself, so /exact/more gets 404, whereas /tree/ also
  // takes everything beneath it.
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
    // The body column is left empty for redirects and not compared, because a GET redirect has an
    // HTML body.
    if (c.status != 301) {
      EXPECT_EQ(resp.body, c.body);
    }
    // Rows with an empty location also check that an ordinary answer or a 404 carries no Location
    // value.
    EXPECT_EQ(resp.Get("Location"), c.location);
  }

  // The request names the pattern that took it; the router's own answers
  // leave it empty.
  const struct {
    std::string method, target, pattern;
  } taken[] = {
      {"GET", "/files/other", "GET /files/{name}"},
      {"HEAD", "/files/a/b", "GET /files/{path...}"},
      {"PUT", "/tree/x", "/tree/"},
      {"GET", "/tree", ""},          // redirect
      {"GET", "/files//index", ""},  // redirect
      {"GET", "/nothing", ""},       // 404
      {"POST", "/h", ""},            // 405
  };
  for (const auto& c : taken) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = NewRequest(c.method, c.target);
    // A leftover value is planted first, so an empty result shows that the router cleared the
    // field and did not merely leave it untouched.
    req.pattern = "stale";
    Response resp;
    r.ServeHTTP(req, resp);
    EXPECT_EQ(req.pattern, c.pattern);
  }

  // Handle reports a bad pattern through its status. Refused here are a pattern already
  // registered, a wildcard name used twice, a "..." wildcard before the last segment, an unclosed
  // brace and a path without a leading slash.
  EXPECT_FALSE(r.Handle("GET /files/{name}", echo("again")).ok());
  EXPECT_FALSE(r.Handle("GET /x/{a}/{a}", echo("dup")).ok());
  EXPECT_FALSE(r.Handle("GET /x/{rest...}/y", echo("mid")).ok());
  EXPECT_FALSE(r.Handle("GET /x/{bad", echo("bad")).ok());
  EXPECT_FALSE(r.Handle("GET x", echo("nopath")).ok());
}

TEST(Router, StarTarget) {
  // The only pattern takes GET, so the 200 for OPTIONS * comes from the router itself. GET * is
  // refused with 400 even though "GET /" is registered.
  Router r = echoTable({"GET /"});
  Request opts = NewRequest("OPTIONS", "*");
  Response a;
  r.ServeHTTP(opts, a);
  EXPECT_EQ(a.status, 200);
  Request get = NewRequest("GET", "*");
  Response b;
  r.ServeHTTP(get, b);
  EXPECT_EQ(b.status, 400);
}

TEST(CleanURLPath, RootedWithTheTrailingSlashKept) {
  // Only whole "." and ".." segments are special, so ".b" and "..b" stay as names. In "/a/b/../"
  // the ".." removes b and the final slash is kept, giving "/a/".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"a", "/a"},          {"/", "/"},          {"//", "/"},
      {"/a//b", "/a/b"},  {"/a/b/", "/a/b/"},   {"/a/./b", "/a/b"},  {"/a/../b", "/b"},
      {"/../a", "/a"},    {"/a/..", "/"},       {"/a/b/../", "/a/"}, {"/.", "/"},
      {"/a/.b", "/a/.b"}, {"/a/..b", "/a/..b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanURLPath(in), want) << in;
}

}  // namespace
}  // namespace server
