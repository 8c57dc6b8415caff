// Lexical path cleaning: the one mechanism behind the engine's local
// repository paths and the server's URL paths. Pure; safe from any thread.
//
// CleanPath keeps the rules of Go's path.Clean, because what it produces is
// compared as text: the local paths stored in mirror records, and the
// redirect targets that clients follow (the server builds its URL form on it,
// see server/redirect.h). The rules:
//   - repeated "/" become one, "." elements go, "name/.." collapses;
//   - ".." at the root of a rooted path goes, the leading ".." of a relative
//     path stay;
//   - no trailing "/" except for the root itself; an empty result is ".".
// Nothing is looked up on disk: symbolic links do not count.
#pragma once

#include <string>
#include <string_view>

namespace core {

std::string CleanPath(std::string_view p);

}  // namespace core
