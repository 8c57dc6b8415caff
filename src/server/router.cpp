#include "api/router.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/text.h"

namespace api {

namespace {

// %XX decoding; text with a bad escape is returned as it is (the server has
// rejected such paths already).
std::string pathUnescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  if (!core::PercentDecode(s, out)) return std::string(s);
  return out;
}

// Go's path.Clean.
std::string pathClean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

// The first segment of a path that begins with "/", percent-decoded, and the
// rest; "/" alone gives the segment "/".
std::pair<std::string, std::string_view> firstSegment(std::string_view path) {
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  return {pathUnescape(path.substr(0, i)), path.substr(i)};
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// True when url has a scheme or an authority, as Go's url.Parse reads it;
// such targets are used as they are.
bool hasSchemeOrHost(std::string_view url) {
  if (url.substr(0, 2) == "//") return true;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    // ":" first is a parse error in Go, after which the url is kept as well.
    return c == ':';
  }
  return false;
}

}  // namespace

struct Router::Route {
  std::string method;              // "" for every method
  std::vector<std::string> names;  // wildcard names in order ("" for the anonymous rest)
  size_t segments = 0;
  bool lastMulti = false;
  Handler handler;
};

struct Router::Node {
  const Route* route = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;  // literal segments
  std::unique_ptr<Node> wild;                                          // {name}
  const Route* multi = nullptr;  // {name...} or a trailing slash at this position

  Node* child(std::string_view key) const {
    auto it = children.find(key);
    return it == children.end() ? nullptr : it->second.get();
  }

  // Literal first, then {name}, then the rest of the path, as ServeMux does.
  const Route* matchPath(std::string_view path, std::vector<std::string>& matches) const {
    if (path.empty()) return route;
    auto [seg, rest] = firstSegment(path);
    if (const Node* c = child(seg)) {
      size_t mark = matches.size();
      if (const Route* r = c->matchPath(rest, matches)) return r;
      matches.resize(mark);
    }
    if (seg != "/" && wild) {
      size_t mark = matches.size();
      matches.push_back(seg);
      if (const Route* r = wild->matchPath(rest, matches)) return r;
      matches.resize(mark);
    }
    if (multi) {
      if (!multi->names.empty() && !multi->names.back().empty()) {
        matches.push_back(pathUnescape(path.substr(1)));
      }
      return multi;
    }
    return nullptr;
  }
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

core::Status Router::Handle(std::string_view pattern, Handler handler) {
  auto fail = [&](std::string_view why) {
    return core::Errorf("parsing \"" + std::string(pattern) + "\": " + std::string(why));
  };
  auto route = std::make_unique<Route>();
  route->handler = std::move(handler);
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

  auto& methodRoot = root_->children[route->method];
  if (!methodRoot) methodRoot = std::make_unique<Node>();
  Node* n = methodRoot.get();
  std::set<std::string> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    route->segments++;
    if (rest.empty()) {  // trailing slash: anonymous rest of the path
      route->lastMulti = true;
      route->names.emplace_back();
      if (n->multi) return fail("conflicts with an earlier pattern");
      n->multi = route.get();
      routes_.push_back(std::move(route));
      return core::OkStatus();
    }
    size_t i = rest.find('/');
    std::string_view seg = rest.substr(0, i == std::string_view::npos ? rest.size() : i);
    rest.remove_prefix(seg.size());
    if (seg.find('{') == std::string_view::npos && seg.find('}') == std::string_view::npos) {
      auto& c = n->children[pathUnescape(seg)];
      if (!c) c = std::make_unique<Node>();
      n = c.get();
      continue;
    }
    if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}') {
      return fail("bad wildcard segment");
    }
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      auto& c = n->children["/"];
      if (!c) c = std::make_unique<Node>();
      n = c.get();
      break;
    }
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
      if (n->multi) return fail("conflicts with an earlier pattern");
      n->multi = route.get();
      routes_.push_back(std::move(route));
      return core::OkStatus();
    }
    if (!n->wild) n->wild = std::make_unique<Node>();
    n = n->wild.get();
  }
  if (n->route) return fail("conflicts with an earlier pattern");
  n->route = route.get();
  routes_.push_back(std::move(route));
  return core::OkStatus();
}

void Router::ServeHTTP(Request& req, Response& resp) const {
  // Go's server answers these before any handler.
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

  std::vector<std::string> matches;
  auto match = [&](std::string_view method, std::string_view path) -> const Route* {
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
  };
  auto exactMatch = [](const Route* r, std::string_view path) {
    if (!r) return false;
    if (!r->lastMulti) return true;
    if (!path.empty() && path.back() != '/') return false;
    return r->segments == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  };
  auto withQuery = [&](std::string url) {
    if (!req.rawQuery.empty()) url += "?" + req.rawQuery;
    return url;
  };

  // Matching works on the escaped path, so "%2F" never splits a segment and
  // "%2E%2E" is no "..".
  const bool connect = req.method == "CONNECT";
  std::string path = connect ? req.rawPath : CleanPath(req.rawPath);
  const Route* route = match(req.method, path);
  if (!exactMatch(route, path) && !path.empty() && path.back() != '/') {
    // /tree with only /tree/ registered goes to /tree/.
    std::vector<std::string> saved = matches;
    std::string slashed = path + "/";
    if (exactMatch(match(req.method, slashed), slashed)) {
      Redirect(req, resp, withQuery(slashed), 301);
      return;
    }
    matches = std::move(saved);
  }
  if (!connect && path != req.rawPath) {
    Redirect(req, resp, withQuery(path), 301);
    return;
  }
  if (!route) {
    std::set<std::string> methods;
    auto collect = [&](std::string_view p) {
      std::vector<std::string> scratch;
      for (const auto& [method, node] : root_->children) {
        if (!method.empty() && node->matchPath(p, scratch)) methods.insert(method);
        scratch.clear();
      }
    };
    collect(path);
    if (path.empty() || path.back() != '/') collect(path + "/");
    if (methods.count("GET")) methods.insert("HEAD");
    if (methods.empty()) {
      PlainError(resp, 404, "404 page not found");
      return;
    }
    std::string allow;
    for (const auto& m : methods) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    resp.Set("Allow", std::move(allow));
    PlainError(resp, 405, "Method Not Allowed");
    return;
  }
  req.pathValues.clear();
  for (size_t i = 0; i < route->names.size() && i < matches.size(); ++i) {
    if (!route->names[i].empty()) req.pathValues.emplace_back(route->names[i], matches[i]);
  }
  route->handler(req, resp);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = pathClean(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

void Redirect(const Request& req, Response& resp, std::string_view target, int status) {
  std::string url(target);
  if (!hasSchemeOrHost(url)) {
    if (url.empty() || url[0] != '/') {
      std::string_view old = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
      url = std::string(old.substr(0, old.rfind('/') + 1)) + url;
    }
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = pathClean(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  const bool hadType = !resp.Get("Content-Type").empty();
  resp.Set("Location", hexEscapeNonASCII(url));
  if (!hadType && (req.method == "GET" || req.method == "HEAD")) {
    resp.Set("Content-Type", "text/html; charset=utf-8");
  }
  resp.status = status;
  if (!hadType && req.method == "GET") {
    resp.body =
        "<a href=\"" + htmlEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
  }
}

}  // namespace api
