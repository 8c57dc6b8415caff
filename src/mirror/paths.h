// Path helpers of the mirror engine: the one safe path component that every
// name from outside becomes (sanitize), and lexical joining of paths.
// Pure functions, safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace mirror {

// Every maximal run of characters outside A-Z a-z 0-9 . _ - becomes one "-";
// leading and trailing "-" and "." go; nothing left gives "repo". Bytes of
// multi-byte UTF-8 characters all lie outside the set, so a run of them is
// one run, as a run of code points would be.
std::string sanitize(std::string_view s);

// The parts joined with "/" (empty parts skipped) and cleaned lexically
// (core::CleanPath): doubled separators, "." components and trailing
// separators vanish, "x/.." collapses. Only empty parts give "".
std::string joinPath(std::initializer_list<std::string_view> parts);

// Where a path that one node stored under its data directory lies under
// another's: the stored path's last `keep` components under dataDir/area
// (a bare repository: "mirrors", owner and repo.git, 2; a release asset:
// "releases", owner, repo, tag and name, 4). A path of fewer components
// stays as it is.
std::string underDataDir(std::string_view stored, std::string_view dataDir, std::string_view area,
                         int keep);

}  // namespace mirror
