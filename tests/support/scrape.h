// Reading a scrape in Prometheus' text format the way a test needs it: the
// value of one series, and whether promtool is there to check the whole.
#pragma once

#include <optional>
#include <string_view>

namespace fake {

// The value of the series written exactly as series ("name" or
// `name{label="v",...}`), none when the text has no such line.
std::optional<double> SampleValue(std::string_view text, std::string_view series);

// Whether program is an executable on PATH.
bool OnPath(const char* program);

}  // namespace fake
