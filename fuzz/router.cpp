// Routing of any method and request target with the service's route table:
// a handler runs only for its method (GET also for HEAD) on a clean path,
// behind the token check where the table says so, with every wildcard
// segment filled; everything else is the router's own plain-text answer,
// and a redirect leads to a path that is served without another redirect.
//
// The input is "METHOD TARGET", then optionally a newline and the token to
// send.
#include "server/router.h"

#include <optional>
#include <string>

#include "api/api.h"
#include "check.h"
#include "core/text.h"
#include "server/redirect.h"

namespace {

constexpr std::string_view kToken = "fuzz";

// What the last handler saw.
struct Ran {
  const api::RouteEntry* entry = nullptr;
  api::Request req;
};
Ran ran;

const api::Router& router() {
  static const api::Router r = api::routes(
      [](const api::RouteEntry& e) -> api::Handler {
        return [&e](api::Request& req, api::Response& resp) {
          ran.entry = &e;
          ran.req = req;
          resp.status = 200;
          resp.body = "ran";
        };
      },
      std::string(kToken));
  return r;
}

std::string show(const api::Request& req, const api::Response& resp) {
  std::string s =
      fuzz::Show(req.method) + " " + fuzz::Show(req.target) + " -> " + std::to_string(resp.status);
  for (const auto& [k, v] : resp.headers) s += " " + k + ": " + fuzz::Show(v);
  return s;
}

// The wildcard names of a pattern, in order.
std::vector<std::string> wildcards(std::string_view pattern) {
  std::vector<std::string> out;
  for (size_t i = pattern.find('{'); i != std::string_view::npos; i = pattern.find('{', i)) {
    size_t j = pattern.find('}', i);
    out.emplace_back(pattern.substr(i + 1, j - i - 1));
    i = j;
  }
  return out;
}

// Serves req; returns the answer and checks what must hold of it.
api::Response serve(api::Request req) {
  ran = Ran{};
  api::Response resp;
  router().ServeHTTP(req, resp);
  const std::string what = show(req, resp);

  if (ran.entry) {
    std::string_view pattern = ran.entry->pattern;
    std::string_view method = pattern.substr(0, pattern.find(' '));
    CHECK(method == req.method || (method == "GET" && req.method == "HEAD"), what);
    CHECK(req.method == "CONNECT" || server::CleanURLPath(req.rawPath) == req.rawPath, what);
    CHECK(!ran.entry->token || req.Header("Authorization") == "Bearer " + std::string(kToken),
          what + " without the token");
    for (const auto& name : wildcards(pattern)) {
      CHECK(!ran.req.PathValue(name).empty(), what + " without {" + name + "}");
    }
    return resp;
  }
  if (resp.status == 401) {
    CHECK(resp.body == "{\"error\":\"unauthorized\"}\n", what);
    return resp;
  }
  if (req.target == "*") {
    CHECK(resp.status == (req.method == "OPTIONS" ? 200 : 400), what);
    return resp;
  }
  // "GET /" takes every path, so the router's own answers are redirects
  // and, for other methods, 405 listing GET and HEAD among the allowed.
  if (resp.status == 405) {
    CHECK(req.method != "GET" && req.method != "HEAD", what);
    std::string_view allow = resp.Get("Allow");
    CHECK(allow.find("GET, HEAD") != std::string_view::npos, what);
    CHECK(resp.Get("Content-Type") == "text/plain; charset=utf-8", what);
    return resp;
  }
  CHECK(resp.status == 301 && !resp.Get("Location").empty(), what);
  return resp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  std::string_view token;
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    token = in.substr(nl + 1);
    in = in.substr(0, nl);
  }
  size_t sp = in.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view method = in.substr(0, sp), target = in.substr(sp + 1);
  // What the server hands over: a method of token characters and a target
  // that SetTarget takes.
  if (method.empty()) return 0;
  for (char c : method) {
    if (!core::IsHTTPTokenChar(c)) return 0;
  }
  api::Request req;
  req.method = std::string(method);
  if (!server::SetTarget(req, target).ok()) return 0;
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));

  api::Response first = serve(req);
  if (first.status != 301) return 0;
  // The redirect is followed once: its target must be served as it is.
  api::Request next = req;
  std::string location(first.Get("Location"));
  CHECK(server::SetTarget(next, location).ok(), show(req, first) + ": the Location is no target");
  api::Response second = serve(next);
  CHECK(second.status != 301, show(req, first) + " then " + show(next, second));
  return 0;
}
