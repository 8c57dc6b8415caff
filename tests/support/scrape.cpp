/*
 * Two independent searches, one over the lines of a scrape and one over the directories of PATH,
 * each giving its first usable match or nullopt.
 */
#include "support/scrape.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace fake {

std::optional<double> SampleValue(std::string_view text, std::string_view series) {
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The space required after the name keeps "up" from matching "up_total 3"; the size check
    // keeps that index inside the line.
    if (line.size() > series.size() && line.substr(0, series.size()) == series &&
        line[series.size()] == ' ') {
      std::string value(line.substr(series.size() + 1));
      char* rest = nullptr;
      double v = std::strtod(value.c_str(), &rest);
      // strtod leaves rest at the start when it parsed no number; the search then moves on to
      // later lines.
      if (rest != value.c_str()) return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> FindOnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool OnPath(const char* program) { return FindOnPath(program).has_value(); }

}  // namespace fake
