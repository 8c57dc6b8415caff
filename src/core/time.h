// Wall-clock instants and their text forms.
//
// Time is an instant (seconds and nanoseconds since the Unix epoch) plus the
// zone offset it is shown in. The zero Time is 0001-01-01T00:00:00Z, the value
// of a required time whose stored text did not parse.
//
// Arithmetic saturates: AddSeconds stops at the ends of the range of sec
// instead of overflowing, so adding any interval to any time is defined (an
// interval read from the database may be as large as it likes).
//
// Text forms, each defined for every Time value:
//   FormatRFC3339: the JSON form, with up to nine fractional digits (trailing
//     zeros dropped, none when the sub-second part is zero) and "Z" or ±hh:mm.
//     Years outside 0000..9999 are written with as many digits as they need.
//   FormatStored: UTC, whole seconds (truncated), "Z": 20 characters that sort
//     in time order. Instants outside the years 0000..9999 are written as the
//     nearest end of that range (kMinStored, kMaxStored), which keeps the
//     width and the order: a next run pushed past the year 9999 stays the
//     latest time there is, never one that sorts as the past.
//   ParseRFC3339: YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm).
//
// Plain values; safe to use from any thread.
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

  static constexpr int64_t kZeroSec = -62135596800;    // 0001-01-01T00:00:00Z
  static constexpr int64_t kMinStored = -62167219200;  // 0000-01-01T00:00:00Z
  static constexpr int64_t kMaxStored = 253402300799;  // 9999-12-31T23:59:59Z

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  Time UTC() const { return Time{sec, nsec, 0}; }
  // s seconds later (earlier when negative), saturating at the range of sec.
  Time AddSeconds(int64_t s) const;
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
