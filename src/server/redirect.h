// The URL form of path cleaning and the redirect answer: how the server
// sends a client from a path to its canonical form. Pure functions; safe
// from any thread.
//
// Both keep Go's net/http (1.22) behaviour, because clients follow these
// exact redirects and tests compare their Location headers and bodies:
//   - CleanURLPath is net/http's cleanPath: core::CleanPath of the path made
//     rooted, with a trailing "/" kept (except that "/" stays "/").
//   - Redirect is http.Redirect: a target without scheme or host is made
//     absolute against the request's path and cleaned as above (its query
//     kept); bytes outside ASCII are %XX-escaped in Location; GET and HEAD
//     get "Content-Type: text/html; charset=utf-8" and GET a short HTML body
//     naming the status, unless the handler chose a Content-Type already.
#pragma once

#include <string>
#include <string_view>

#include "server/message.h"

namespace server {

std::string CleanURLPath(std::string_view p);

void Redirect(const Request& req, Response& resp, std::string_view url, int status);

}  // namespace server
