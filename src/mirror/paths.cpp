/*
 * Turns outside names into single path components and rebuilds stored paths under another data
 * directory, by text alone without touching the disk.
 */
#include "mirror/paths.h"

#include <vector>

#include "core/path.h"

namespace mirror {
namespace {

bool keep(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  for (char c : s) {
    if (keep(c)) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
  }
  // Trimming comes after the replacing, so dashes made from bad characters go too: "../my repo/"
  // becomes "..-my-repo-" and then "my-repo". Names such as ".." end up as "repo".
  size_t b = out.find_first_not_of("-.");
  if (b == std::string::npos) return "repo";
  size_t e = out.find_last_not_of("-.");
  return out.substr(b, e - b + 1);
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return "";
  return core::CleanPath(joined);
}

// With keep 2, "/a/mirrors/o/r.git" moved to dataDir "/b" and area "mirrors" gives
// "/b/mirrors/o/r.git".
std::string underDataDir(std::string_view stored, std::string_view dataDir, std::string_view area,
                         int keep) {
  const std::string clean = core::CleanPath(stored);
  // Views into clean, which must stay unchanged while they are used.
  std::vector<std::string_view> parts;
  for (size_t b = 0; b < clean.size();) {
    size_t e = clean.find('/', b);
    if (e == std::string::npos) e = clean.size();
    // Skips the empty piece before a leading slash, so it does not count towards keep.
    if (e > b) parts.push_back(std::string_view(clean).substr(b, e - b));
    b = e + 1;
  }
  if (static_cast<int>(parts.size()) < keep) return std::string(stored);
  std::string tail;
  for (size_t i = parts.size() - static_cast<size_t>(keep); i < parts.size(); i++) {
    if (!tail.empty()) tail += '/';
    tail += parts[i];
  }
  return joinPath({dataDir, area, tail});
}

}  // namespace mirror
