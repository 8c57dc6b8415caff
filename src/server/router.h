// Router: matches a request's method and path against registered patterns,
// with the rules of Go's net/http ServeMux (1.22):
//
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
// Answers of the router itself (plain text, as Go writes them): a path not
// in clean form (repeated slashes, "." or ".." segments) is redirected 301 to
// its clean form with the query kept; a path that only a pattern with a
// trailing slash matches exactly is redirected there; a path that some
// pattern matches for other methods gets 405 "Method Not Allowed" with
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

#include "api/http_server.h"
#include "core/status.h"

namespace api {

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
  std::unique_ptr<Node> root_;  // children keyed by method; "" for none
  std::vector<std::unique_ptr<Route>> routes_;
};

// Go's filesystem-independent path cleaning: Clean of "/" + p, keeping a
// trailing slash.
std::string CleanPath(std::string_view p);

// Go's http.Redirect: Location (relative targets made absolute against the
// request path, cleaned, non-ASCII bytes %XX-escaped) and, for GET, a short
// HTML body.
void Redirect(const Request& req, Response& resp, std::string_view url, int status);

}  // namespace api
