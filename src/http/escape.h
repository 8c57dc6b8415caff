// URL escaping as the service clients write paths and queries. The rules are
// those of the original platform's URL package, which the Gitea and GitHub
// paths, the upload names and the credentials in push URLs were written
// for: a path segment keeps $ & + : = @ besides the unreserved characters,
// a query value writes the blank as "+". Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Path-segment escaping: everything but ASCII letters, digits and
// - _ . ~ $ & + : = @ as %XX (upper-case hex), byte by byte.
std::string PathEscape(std::string_view s);
// Query escaping: everything but ASCII letters, digits and - _ . ~ as %XX,
// the blank as "+".
std::string QueryEscape(std::string_view s);

}  // namespace http
