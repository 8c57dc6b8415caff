// Router: matches a request's method and path against registered patterns
// and runs the handler of the best match.
//
// It keeps the matching rules and the answers of Go's net/http ServeMux
// (1.22), because the original service was routed by it: clients and tests
// depend on the exact redirects, on 405 with its "Allow" list and on the 404
// text, and the route table is written in its pattern language.
//
// Patterns:
//   "METHOD /a/{name}/b"  the method is optional (no method: every method);
//                         a GET pattern also answers HEAD.
//   {name}                one non-empty segment; the handler gets it
//                         percent-decoded as PathValue(name). Segments are
//                         split on the escaped path, so %2F stays inside one.
//   {name...}             the rest of the path (last segment only).
//   trailing "/"          the rest of the path, anonymous: "GET /" matches
//                         every path. {$} as last segment matches only the
//                         path that ends in that slash.
//
// Without a trailing slash a pattern does not match a path with one. At each
// segment a literal beats {name}, which beats a rest-of-path match; an exact
// method beats GET-for-HEAD, which beats a pattern without method.
//
// Answers of the router itself, plain text: a path not in clean form
// (repeated slashes, "." or ".." segments) is redirected 301 to its clean
// form with the query kept (server/redirect.h); a path that only a pattern
// with a trailing slash matches exactly is redirected there; a path that
// some pattern matches for other methods gets 405 "Method Not Allowed" with
// "Allow" listing those methods sorted (HEAD wherever GET is); anything else
// unmatched gets 404 "404 page not found". "*" gets 400 (OPTIONS * 200).
//
// Register everything before serving; after that the Router is read-only
// and ServeHTTP may run on any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "server/message.h"

namespace server {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Errors: a malformed pattern, or one registered already with the same
  // method and shape.
  core::Status Handle(std::string_view pattern, Handler handler);

  void ServeHTTP(Request& req, Response& resp) const;

 private:
  struct Node;
  struct Route;

  // The route for method and the escaped path, its wildcard segments in
  // matches; null when none.
  const Route* find(std::string_view method, std::string_view path,
                    std::vector<std::string>& matches) const;
  // The "Allow" list for a path no route of its method takes; empty when no
  // route of any method does.
  std::string allowed(std::string_view path) const;

  std::unique_ptr<Node> root_;  // children keyed by method; "" for none
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace server
