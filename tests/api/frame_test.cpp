// The shared parts of the API: token check, health, static files, the JSON
// writer and path ids; and the service handler built by New.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "api/api.h"
#include "core/time.h"
#include "mirror/engine.h"
#include "store/store.h"
#include "support/git_fixtures.h"

namespace api {
namespace {

// Takes the request by value, so that a temporary from NewRequest can be handed to handlers that
// want a mutable reference.
Response serve(const Handler& h, Request req) {
  Response resp;
  h(req, resp);
  return resp;
}

// Each case wraps next in auth and checks two things: whether next ran, and, when it should not
// have, the exact 401 reply. The scheme word is matched with its case and one space, while the
// header name is matched in any case.
TEST(Auth, HeaderMustBeBearerAndTheTokenExactly) {
  bool ran = false;
  Handler next = [&](Request&, Response& resp) {
    ran = true;
    resp.status = 200;
  };
  const struct {
    std::string token;
    Headers headers;
    bool pass;
  } cases[] = {
      {"s3cret", {{"Authorization", "Bearer s3cret"}}, true},
      {"s3cret", {{"authorization", "Bearer s3cret"}}, true},  // names are case-insensitive
      {"s3cret", {}, false},
      {"s3cret", {{"Authorization", "bearer s3cret"}}, false},
      {"s3cret", {{"Authorization", "Bearer  s3cret"}}, false},
      {"s3cret", {{"Authorization", "Basic s3cret"}}, false},
      {"s3cret", {{"Authorization", "Bearer s3cre"}}, false},
      {"s3cret", {{"Authorization", "Bearer s3cretX"}}, false},
      {"s3cret", {{"Authorization", "Bearer S3CRET"}}, false},
      {"s3cret", {{"Authorization", "s3cret"}}, false},
      // of several headers the first counts
      {"s3cret", {{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer s3cret"}}, false},
      {"s3cret", {{"Authorization", "Bearer s3cret"}, {"Authorization", "Bearer wrong"}}, true},
      // without a token nothing passes, not even the bare scheme word
      {"", {{"Authorization", "Bearer "}}, false},
      {"", {{"Authorization", "Bearer"}}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("token '" + c.token + "', " + std::to_string(c.headers.size()) +
                 " headers: " + (c.headers.empty() ? "" : c.headers[0].second));
    // Reset for each case, or an earlier pass would make a refused request look as if it had
    // reached next.
    ran = false;
    Response resp = serve(auth(c.token, next), NewRequest("GET", "/api/v1/mirrors", {}, c.headers));
    EXPECT_EQ(ran, c.pass);
    if (!c.pass) {
      EXPECT_EQ(resp.status, 401);
      EXPECT_EQ(resp.body, "{\"error\":\"unauthorized\"}\n");
      EXPECT_EQ(resp.Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(resp.Get("WWW-Authenticate"), "");
    }
  }
}

TEST(Health, OkAndTheTimeInUTC) {
  // Taken before the request, so that the reported time can be bracketed between this and a second
  // reading after it.
  core::Time before = core::Now();
  Response resp =
      serve([](Request& q, Response& r) { health(q, r); }, NewRequest("GET", "/api/v1/health"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Get("Content-Type"), "application/json; charset=utf-8");
  std::smatch m;
  // The raw string needs the delimiter re because the pattern itself holds a parenthesis followed
  // by a quote, which would end a plain one. The match results point into resp.body, so resp must
  // outlive m.
  ASSERT_TRUE(
      std::regex_match(resp.body, m, std::regex(R"re(\{"ok":true,"time":"([0-9T:.-]+Z)"\}\n)re")))
      << resp.body;
  auto t = core::ParseRFC3339(m[1].str());
  ASSERT_TRUE(t.has_value());
  // A second of slack on either side allows for digits lost when the time is written as text.
  EXPECT_GE(*t, before.AddSeconds(-1));
  EXPECT_LE(*t, core::Now().AddSeconds(1));
}

TEST(StaticFiles, IndexRedirectsAndNotFound) {
  const WebFiles web = {{"index.html", "<!doctype html><title>c</title>"}};
  // Redirect targets are relative. From "/sub/index.html", "./" leads to "/sub/", and from
  // "/index.html/", "../index.html" leads back to "/index.html", which then redirects to "/". The
  // query is carried along. With only index.html in the map, the remaining paths give a plain-text
  // 404, API paths included.
  const struct {
    std::string target;
    int status;
    std::string location, type, body;
  } cases[] = {
      {"/", 200, "", "text/html; charset=utf-8", "<!doctype html><title>c</title>"},
      {"/index.html", 301, "./", "", ""},
      {"/index.html?x=1", 301, "./?x=1", "", ""},
      {"/sub/index.html", 301, "./", "", ""},
      {"/index.html/", 301, "../index.html", "", ""},
      {"/app.js", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"/api/v1/mirrors/7", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"/sub/", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response resp;
    serveStatic(web, NewRequest("GET", c.target), resp);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Get("Location"), c.location);
    EXPECT_EQ(resp.Get("Content-Type"), c.type);
    EXPECT_EQ(resp.body, c.body);
  }
}

TEST(WriteJSON, WireFormAndOneNewline) {
  Response r;
  // The text mixes HTML characters, a quote, a newline, the line separators U+2028 and U+2029 and
  // a stray byte 0xFF. The first three kinds and the separators must come out escaped, and the
  // invalid byte as the escape for U+FFFD.
  writeJSON(r, 400, errObj("bad <tag> & \"q\"\n\xE2\x80\xA8\xE2\x80\xA9 \xff!"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            "{\"error\":\"bad \\u003ctag\\u003e \\u0026 \\\"q\\\"\\n\\u2028\\u2029 \\ufffd!\"}\n");

  // Records and lists of them through their wire form; an empty list is [].
  store::Event e;
  e.ID = 3;
  // Seconds since 1970, nanoseconds and a zero offset: 1769847302 is 2026-01-31T08:15:02Z, and
  // 500000000 ns is written as ".5", without trailing zeros.
  e.TS = core::Time{1769847302, 500000000, 0};
  e.Level = "info";
  e.Kind = "recovered";
  e.Message = "ok";
  Response one;
  writeJSON(one, 200, e);
  EXPECT_EQ(one.body.back(), '\n');
  EXPECT_NE(one.body.find("\"ts\":\"2026-01-31T08:15:02.5Z\""), std::string::npos) << one.body;
  Response none;
  writeJSON(none, 200, std::vector<store::Event>{});
  EXPECT_EQ(none.body, "[]\n");

  // A callable writes literal objects.
  Response lit;
  writeJSON(lit, 202,
            [](core::JsonWriter& w) { w.BeginObject().Field("status", "queued").EndObject(); });
  EXPECT_EQ(lit.body, "{\"status\":\"queued\"}\n");
}

// A sign and leading zeros are allowed, blanks, hex and fractions are not. The range is that of
// int64: one past 9223372036854775807 must fail and not wrap round. INT64_MIN is named because C++
// has no negative literals, and 9223372036854775808 alone does not fit the type.
TEST(ParseID, SignedDecimalOnly) {
  const struct {
    std::string segment;
    bool ok;
    int64_t id;
  } cases[] = {
      {"7", true, 7},
      {"+7", true, 7},
      {"-3", true, -3},
      {"007", true, 7},
      {"9223372036854775807", true, 9223372036854775807},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"7a", false, 0},
      {" 7", false, 0},
      {"0x10", false, 0},
      {"1.0", false, 0},
  };
  for (const auto& c : cases) {
    Request req;
    // The path value is set by hand, so parseID is tested without a router, even on segments such
    // as the empty one.
    req.pathValues = {{"id", c.segment}};
    auto id = parseID(req);
    EXPECT_EQ(id.ok(), c.ok) << c.segment;
    // EXPECT_EQ above does not stop the test, so id is checked again before it is dereferenced.
    if (c.ok && id.ok()) {
      EXPECT_EQ(*id, c.id) << c.segment;
    }
    if (!id.ok()) {
      EXPECT_EQ(id.status().message(), "invalid id");
    }
  }
}

// The whole service handler: open routes, the token, the console.
TEST(New, ServesHealthAndConsoleOpenlyAndTheRestBehindTheToken) {
  // The order of these locals matters: they are destroyed in reverse, so the engine goes before
  // the store it points to, and the store before its directory.
  fake::TempDir dir;
  auto st = store::Store::Open(dir.Sub("ferncot.db"));
  ASSERT_TRUE(st.ok()) << st.status().message();
  mirror::EngineOptions o;
  // A raw pointer: st keeps ownership of the store.
  o.store = st->get();
  o.dataDir = dir.Sub("data");
  mirror::Engine engine(o);
  // The empty token stands for a service with none set: its bearer header is then "Bearer " with
  // nothing after it, and must still be refused.
  for (const std::string token : {"tok", ""}) {
    SCOPED_TRACE("token '" + token + "'");
    Handler h = New(**st, engine, token, std::chrono::hours(1), {{"index.html", "<html>"}});
    Headers bearer = {{"Authorization", "Bearer " + token}};
    EXPECT_EQ(serve(h, NewRequest("GET", "/api/v1/health")).status, 200);
    Response page = serve(h, NewRequest("GET", "/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>");
    Response denied = serve(h, NewRequest("GET", "/api/v1/events"));
    EXPECT_EQ(denied.status, 401);
    Response withToken = serve(h, NewRequest("GET", "/api/v1/events", {}, bearer));
    // Expects a 401 exactly when the token is empty. With "tok" any other status passes, since
    // only the token check is of interest here.
    EXPECT_EQ(withToken.status == 401, token.empty()) << withToken.body;
    // Sent without a token, yet expected to be 404 and not 401: this GET is answered as a page
    // that does not exist.
    EXPECT_EQ(serve(h, NewRequest("GET", "/api/v1/mirrors/7")).status, 404);
  }
}

}  // namespace
}  // namespace api
