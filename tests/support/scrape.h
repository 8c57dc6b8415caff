// Reading a scrape in Prometheus' text format the way a test needs it: the
// value of one series, and whether promtool is there to check the whole
// (or where another program is on the search path).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fake {

// The value of the series written exactly as series ("name" or
// `name{label="v",...}`), none when the text has no such line.
std::optional<double> SampleValue(std::string_view text, std::string_view series);

// The first executable named program in a directory of PATH, as that
// directory's path plus the name; none when there is no such file.
std::optional<std::string> FindOnPath(const char* program);
// Whether program is an executable on PATH.
bool OnPath(const char* program);

}  // namespace fake
