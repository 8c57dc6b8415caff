// Source locations of mirrors: parsing what an operator posts into host,
// owner, repository and the canonical source URL, and choosing free names
// and bare-repository paths for new mirrors.
//
// All functions here are pure (no I/O, no shared state) and safe to call
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace api {

// The one error of parseSource and splitRepo: "invalid source url".
core::Status errInvalidSource();

struct RepoPath {
  std::string owner;
  std::string repo;
};

// The last two segments of a path (separated by "/" or "\"), after dropping
// a ".git" ending; earlier segments (groups, directories) are ignored.
core::Result<RepoPath> splitRepo(std::string_view path);

struct Source {
  std::string host;  // may be empty (local paths); includes a port if given
  std::string owner;
  std::string repo;
  std::string sourceURL;  // canonical: what the mirror stores and fetches from
};

// Accepts git@HOST:PATH, http(s):// URLs, file:// URLs and local paths
// (absolute or with a drive letter). http(s) sources lose user info, query
// and fragment and always end in ".git"; the others keep the input as given.
//
// http(s) URLs are read as leniently as the service has always read them
// (the URL parser of its original platform, which takes more than RFC 3986
// allows): blanks, non-ASCII bytes and characters such as "{" or "\" in the
// path, "@" inside the user info, any text in the query and non-ASCII host
// names; control characters are refused. Operators post such URLs and their
// mirrors exist under the canonical URLs made from them, so a stricter
// reading would refuse them or give the same source a second mirror.
//
// A control character anywhere (after trimming) makes any form invalid. The
// canonical URL of a git@ or http(s) source escapes "%", "?" and "#" in the
// owner and repository, and must read back as the same host, owner and
// repository, which a host holding "/", "?", "#" or "@" does not.
core::Result<Source> parseSource(std::string_view input);

// base if no mirror has that name, else base-owner, else base-owner-2,
// base-owner-3, ... (names compared exactly).
std::string uniqueName(std::string_view base, std::string_view owner,
                       const std::vector<std::string>& taken);

// path itself if no mirror uses it, else the same repository directory with
// "-2", "-3", ... before its ".git" ending. Two sources that differ only in
// their host or leading path segments map to one LocalPath, and must not
// share one bare repository.
std::string uniqueLocalPath(std::string_view path, const std::vector<std::string>& taken);

}  // namespace api
