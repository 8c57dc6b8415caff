// The references of a bare repository read straight from its files, without
// starting git: packed-refs (with its peeled lines) and the loose ref files
// below refs/, a loose file winning over a packed line of the same name, as
// in git's files backend. A sync run reads them around every fetch, so this
// costs a run no git process.
//
// The reader is strict: a file it does not understand is an error (callers
// then ask git itself), never a guess. Names that git would not take as ref
// names are skipped, as git skips them.
//
// Only for repositories that no git process changes meanwhile (the engine's
// per-mirror lock). Pure functions otherwise; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace mirror {

// Full ref name ("refs/heads/main") to its object id (hex).
using RefMap = std::map<std::string, std::string>;

// The refs of the repository at gitDir whose names begin with one of the
// prefixes (each ending in "/", such as "refs/heads/"). A repository without
// any refs gives an empty map.
core::Result<RefMap> readRefFiles(const std::string& gitDir,
                                  const std::vector<std::string_view>& prefixes);

// Whether git accepts name as a ref name (git check-ref-format's rules for a
// name with at least two components).
bool validRefName(std::string_view name);

// Whether s is a full object id: 40 (SHA-1) or 64 (SHA-256) lower-case hex
// digits.
bool isObjectID(std::string_view s);

// A ref list in packed-refs' line form ("<id> <name>\n" per ref) and back;
// parsing fails on any line that is not of that form.
std::string formatRefList(const RefMap& refs);
core::Result<RefMap> parseRefList(std::string_view text);

}  // namespace mirror
