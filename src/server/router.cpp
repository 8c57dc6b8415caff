/*
 * Keeps route patterns in trees of path segments and hands each request to the handler of the best
 * match. The children of root_ are keyed by method, and the levels below by decoded segment.
 * Handle grows the trees, while ServeHTTP cleans the path, looks it up with find, and then
 * redirects, answers an error or calls the handler. Nodes hold plain pointers to routes that
 * routes_ owns. No lock guards the trees, so registration must not overlap with serving.
 */
#include "server/router.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/text.h"
#include "server/redirect.h"

namespace server {

namespace {

// %XX decoding; text with a bad escape is returned as it is (the server has
// rejected such paths already).
std::string pathUnescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  if (!core::PercentDecode(s, out)) return std::string(s);
  return out;
}

// The first segment of a path that begins with "/", percent-decoded, and the
// rest; "/" alone gives the segment "/".
std::pair<std::string, std::string_view> firstSegment(std::string_view path) {
  if (path == "/") return {"/", {}};
  // Splitting comes before decoding: "/a%2Fb/c" gives the segment "a/b" and the rest "/c". After
  // the last segment the rest is empty, which ends the recursion in matchPath.
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  return {pathUnescape(path.substr(0, i)), path.substr(i)};
}

}  // namespace

struct Router::Route {
  std::string pattern;             // as registered
  std::string method;              // "" for every method
  std::vector<std::string> names;  // wildcard names in order ("" for the anonymous rest)
  size_t segments = 0;
  bool lastMulti = false;
  Handler handler;
};

struct Router::Node {
  const Route* route = nullptr;
  // std::less<> lets child look up a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;  // literal segments
  std::unique_ptr<Node> wild;                                          // {name}
  const Route* multi = nullptr;  // {name...} or a trailing slash at this position

  Node* child(std::string_view key) const {
    auto it = children.find(key);
    return it == children.end() ? nullptr : it->second.get();
  }
  Node* addChild(std::string key) {
    auto& c = children[std::move(key)];
    if (!c) c = std::make_unique<Node>();
    return c.get();
  }

  // Literal first, then {name}, then the rest of the path.
  const Route* matchPath(std::string_view path, std::vector<std::string>& matches) const {
    // The segments are used up. The result is null when patterns only pass through this node, and
    // the caller then tries its next choice.
    if (path.empty()) return route;
    auto [seg, rest] = firstSegment(path);
    if (const Node* c = child(seg)) {
      size_t mark = matches.size();
      // A literal match is not final. With "/a/{x}/c" and "/{y}/b/d", the path "/a/b/d" fails
      // under "a" and is then taken by {y}; cutting matches back to mark keeps values of the
      // failed branch out of the result.
      if (const Route* r = c->matchPath(rest, matches)) return r;
      matches.resize(mark);
    }
    // A lone trailing slash is no value for {name}: "/a/" does not match "/a/{x}" and is left to
    // the rest-of-path slot.
    if (seg != "/" && wild) {
      size_t mark = matches.size();
      matches.push_back(seg);
      if (const Route* r = wild->matchPath(rest, matches)) return r;
      matches.resize(mark);
    }
    if (multi) {
      // Only a named rest yields a value: "/files/{p...}" on "/files/a/b" gives "a/b". The
      // anonymous rest adds none, and as its empty name comes last, the other names still line up
      // with matches.
      if (!multi->names.empty() && !multi->names.back().empty()) {
        matches.push_back(pathUnescape(path.substr(1)));
      }
      return multi;
    }
    return nullptr;
  }
};

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here because destroying the unique_ptr members needs the complete Node and Route types.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Walks the pattern segment by segment, creating nodes as it goes. A failure partway leaves the
// new nodes behind, but without a route they match nothing.
core::Status Router::Handle(std::string_view pattern, Handler handler) {
  auto fail = [&](std::string_view why) {
    return core::Errorf("parsing \"" + std::string(pattern) + "\": " + std::string(why));
  };
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);
  // The route ends at a node: as its exact route, or as its rest of the path.
  auto place = [&](const Route*& slot) {
    // Patterns conflict only when they end in the same slot: "/{a}" and "/{b}" do, as do "/x/" and
    // "/x/{r...}", while "/a" and "/{b}" live side by side.
    if (slot) return fail("conflicts with an earlier pattern");
    // The pointer must be taken before the move below empties route; the Route itself stays at its
    // address.
    slot = route.get();
    routes_.push_back(std::move(route));
    return core::OkStatus();
  };
  std::string_view rest = pattern;
  if (size_t sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    route->method = std::string(rest.substr(0, sp));
    rest.remove_prefix(sp + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!std::all_of(route->method.begin(), route->method.end(), core::IsHTTPTokenChar)) {
      return fail("invalid method");
    }
  }
  if (rest.empty() || rest.front() != '/') return fail("host patterns are not supported");

  Node* n = root_->addChild(route->method);
  std::set<std::string> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    // Counts the slashes of the pattern, 3 for "/a/b/", which ServeHTTP compares with the slashes
    // of a path.
    route->segments++;
    if (rest.empty()) {  // trailing slash: anonymous rest of the path
      route->lastMulti = true;
      route->names.emplace_back();
      return place(n->multi);
    }
    size_t i = rest.find('/');
    std::string_view seg = rest.substr(0, i == std::string_view::npos ? rest.size() : i);
    rest.remove_prefix(seg.size());
    if (seg.find('{') == std::string_view::npos && seg.find('}') == std::string_view::npos) {
      // Stored decoded, because firstSegment decodes the segments of a request before they are
      // compared.
      n = n->addChild(pathUnescape(seg));
      continue;
    }
    // Braces must enclose the whole segment, so "{a}b" and "{}" are refused.
    if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}') {
      return fail("bad wildcard segment");
    }
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      // "/" is the key firstSegment gives for a lone trailing slash, so {$} matches that slash and
      // nothing below it.
      n = n->addChild("/");
      break;
    }
    // A bare "{...}" is not longer than 3, keeps its dots and fails the name check.
    bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
    if (multi) name.remove_suffix(3);
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(),
                     [](char c) {
                       return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9');
                     }) ||
        (name[0] >= '0' && name[0] <= '9')) {
      return fail("bad wildcard name");
    }
    if (!seen.insert(std::string(name)).second) return fail("duplicate wildcard name");
    route->names.emplace_back(name);
    if (multi) {
      if (!rest.empty()) return fail("{...} wildcard not at end");
      route->lastMulti = true;
      return place(n->multi);
    }
    // Patterns share this node whatever they call the wildcard; the names are kept in each Route.
    if (!n->wild) n->wild = std::make_unique<Node>();
    n = n->wild.get();
  }
  return place(n->route);
}

// Tries the method's own tree, then GET's for HEAD, then the one for patterns without a method.
// The first tree with a match wins even if a later one is more specific: for GET "/a", "GET /"
// beats "/a".
const Router::Route* Router::find(std::string_view method, std::string_view path,
                                  std::vector<std::string>& matches) const {
  matches.clear();
  if (const Node* m = root_->child(method)) {
    if (const Route* r = m->matchPath(path, matches)) return r;
  }
  if (method == "HEAD") {
    if (const Node* m = root_->child("GET")) {
      if (const Route* r = m->matchPath(path, matches)) return r;
    }
  }
  if (const Node* m = root_->child("")) {
    if (const Route* r = m->matchPath(path, matches)) return r;
  }
  matches.clear();
  return nullptr;
}

std::string Router::allowed(std::string_view path) const {
  std::set<std::string> methods;
  auto collect = [&](std::string_view p) {
    std::vector<std::string> scratch;
    for (const auto& [method, node] : root_->children) {
      if (!method.empty() && node->matchPath(p, scratch)) methods.insert(method);
      scratch.clear();
    }
  };
  collect(path);
  // The slash form counts too: with only "POST /tree/" registered, GET "/tree" is answered 405
  // with "Allow: POST" rather than 404.
  if (path.empty() || path.back() != '/') collect(std::string(path) + "/");
  // find lets GET routes serve HEAD, so both are listed; the set keeps the names sorted and
  // unique.
  if (methods.count("GET")) methods.insert("HEAD");
  std::string allow;
  for (const auto& m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  return allow;
}

void Router::ServeHTTP(Request& req, Response& resp) const {
  req.pattern = {};
  // Answered before any route, as the server itself would.
  if (req.target == "*") {
    if (req.method == "OPTIONS") {
      resp.status = 200;
      resp.Set("Content-Length", "0");
    } else {
      resp.status = 400;
      resp.Set("Connection", "close");
    }
    return;
  }

  // Whether r takes path itself, not only as a rest-of-path match.
  auto exactMatch = [](const Route* r, std::string_view path) {
    if (!r) return false;
    if (!r->lastMulti) return true;
    if (!path.empty() && path.back() != '/') return false;
    // A rest-of-path route takes a path itself only if nothing is left over: "/tree/" has 2
    // slashes like its pattern, "/tree/a/" has 3.
    return r->segments == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  };
  auto withQuery = [&](std::string url) {
    if (!req.rawQuery.empty()) url += "?" + req.rawQuery;
    return url;
  };

  // Matching works on the escaped path, so "%2F" never splits a segment and
  // "%2E%2E" is no "..".
  const bool connect = req.method == "CONNECT";
  std::string path = connect ? req.rawPath : CleanURLPath(req.rawPath);
  std::vector<std::string> matches;
  const Route* route = find(req.method, path, matches);
  // Runs even if a broader route such as "/" matched. Coming before the check for an unclean path,
  // it sends "//tree" to "/tree/" in one redirect instead of two.
  if (!exactMatch(route, path) && !path.empty() && path.back() != '/') {
    // /tree with only /tree/ registered goes to /tree/.
    std::vector<std::string> scratch;
    std::string slashed = path + "/";
    if (exactMatch(find(req.method, slashed, scratch), slashed)) {
      Redirect(req, resp, withQuery(slashed), 301);
      return;
    }
  }
  if (!connect && path != req.rawPath) {
    Redirect(req, resp, withQuery(path), 301);
    return;
  }
  if (!route) {
    std::string allow = allowed(path);
    if (allow.empty()) {
      PlainError(resp, 404, "404 page not found");
      return;
    }
    resp.Set("Allow", std::move(allow));
    PlainError(resp, 405, "Method Not Allowed");
    return;
  }
  req.pattern = route->pattern;
  req.pathValues.clear();
  // names and matches run in parallel; the anonymous rest has an empty name and no match.
  for (size_t i = 0; i < route->names.size() && i < matches.size(); ++i) {
    if (!route->names[i].empty()) req.pathValues.emplace_back(route->names[i], matches[i]);
  }
  // A HEAD request served by a GET route reaches the handler with its method still "HEAD".
  route->handler(req, resp);
}

}  // namespace server
