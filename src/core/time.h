// Wall-clock instants and their text forms.
//
// Time is an instant (seconds and nanoseconds since the Unix epoch) plus the
// zone offset it is shown in. The zero Time is 0001-01-01T00:00:00Z, the value
// of a required time whose stored text did not parse.
//
// Text forms:
//   FormatRFC3339: the JSON form, with up to nine fractional digits (trailing
//     zeros dropped, none when the sub-second part is zero) and "Z" or ±hh:mm.
//   FormatStored: UTC, whole seconds (truncated), "Z": 20 characters that sort
//     in time order.
//   ParseRFC3339: YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

struct Time {
  int64_t sec = kZeroSec;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;        // 0..999999999
  int32_t offset = 0;      // zone offset in seconds east of UTC, for display only

  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  Time UTC() const { return Time{sec, nsec, 0}; }
  Time AddSeconds(int64_t s) const { return Time{sec + s, nsec, offset}; }
  // Same instant, whatever the offsets.
  bool operator==(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  auto operator<=>(const Time& o) const {
    if (sec != o.sec) return sec <=> o.sec;
    return nsec <=> o.nsec;
  }
};

// The current time in UTC at full precision.
Time Now();

std::string FormatRFC3339(const Time& t);
std::string FormatStored(const Time& t);
std::optional<Time> ParseRFC3339(std::string_view s);

// Local "YYYY/MM/DD HH:MM:SS" of the process log.
std::string FormatLocalLogStamp(const Time& t);

}  // namespace core
