/*
 * Converts a Time to text and back. Its sec counts in UTC, and offset is the shift in seconds that
 * FormatRFC3339 adds for display and ParseRFC3339 takes off again. FormatRFC3339 and FormatStored
 * share toCivil and appendDateTime, but the stored form clamps the seconds to its bounds and drops
 * fraction and offset. FormatLocalLogStamp leaves the calendar to the C library and uses the
 * process's time zone, not the offset in the Time.
 */
#include "core/time.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <limits>

namespace core {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a civil date (H. Hinnant's algorithm): exact for
// every instant the Time can hold, and much cheaper than the chrono calendar.
Civil toCivil(int64_t sec) {
  // Floor division without multiplying back, which would overflow at the
  // lowest instants.
  int64_t rem = sec % 86400;
  int64_t days = sec / 86400;
  // Division truncates towards zero, so instants before 1970 need a correction: -1 gives rem -1
  // and days 0, which become 86399 and -1, or 23:59:59 on the day before.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  // Counts from 0000-03-01 instead. With years starting in March the leap day comes last and does
  // not shift the other months.
  days += 719468;
  // An era is 400 years or 146097 days; the subtraction turns truncation into floor for negative
  // days.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 9 is December and 10 is January. Day 0 of 1970 has doy 306,
  // which gives mp 10, d 1 and m 1.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year and belong to the next civil one, hence the
  // added 1: 1969 becomes 1970 in that example.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return Civil{y,
               m,
               d,
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// "YYYY-MM-DDTHH:MM:SS" into out (19 characters; years outside 0..9999 are
// written with as many digits as they need).
void appendDateTime(std::string& out, const Civil& c) {
  if (c.year >= 0 && c.year <= 9999) {
    char b[19];
    put2(b, static_cast<unsigned>(c.year) / 100);
    put2(b + 2, static_cast<unsigned>(c.year) % 100);
    b[4] = '-';
    put2(b + 5, c.month);
    b[7] = '-';
    put2(b + 8, c.day);
    b[10] = 'T';
    put2(b + 11, c.hour);
    b[13] = ':';
    put2(b + 14, c.minute);
    b[16] = ':';
    put2(b + 17, c.second);
    out.append(b, sizeof b);
    return;
  }
  out += fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Exactly n digits are required, with no sign or blank, and out is set only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::AddSeconds(int64_t s) const { return Time{saturatingAdd(sec, s), nsec, offset}; }

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), 0};
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(36);
  appendDateTime(out, toCivil(saturatingAdd(t.sec, t.offset)));
  if (t.nsec != 0) {
    char frac[10] = {'.'};
    auto v = static_cast<unsigned>(t.nsec);
    // Filling from the right keeps leading zeros: 5000000 gives ".005000000", cut to ".005" below.
    // The cut stops at a digit because nsec is not zero here.
    for (int i = 9; i >= 1; i--, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    size_t n = 10;
    while (frac[n - 1] == '0') n--;
    out.append(frac, n);
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    int64_t off = t.offset;
    char b[6];
    b[0] = off < 0 ? '-' : '+';
    // The sign is already written, and put2 needs a value from 0 to 99: -19800 gives "-05:30".
    if (off < 0) off = -off;
    put2(b + 1, static_cast<unsigned>(off / 3600));
    b[3] = ':';
    put2(b + 4, static_cast<unsigned>(off % 3600 / 60));
    out.append(b, sizeof b);
  }
  return out;
}

std::string FormatStored(const Time& t) {
  std::string out;
  out.reserve(20);
  appendDateTime(out, toCivil(std::clamp(t.sec, Time::kMinStored, Time::kMaxStored)));
  out += 'Z';
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test must come before s[4] is read. It asks for 20 characters, the 19 of date and
  // time and at least one for the zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                     std::chrono::day{static_cast<unsigned>(d)}};
  // Catches days the month does not have, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns. After nine digits scale is 0, so further ones are
      // accepted but cut off, not rounded.
      if (scale > 0) nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      pos++;
    }
    if (pos == start) return std::nullopt;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t dayNum = sys_days{ymd}.time_since_epoch().count();
  int64_t local = dayNum * 86400 + h * 3600 + mi * 60 + se;
  // The text holds local time, so the offset is subtracted: 12:00:00+02:00 is 43200 - 7200, or
  // 10:00:00 UTC.
  return Time{local - offset, nsec, offset};
}

std::string FormatLocalLogStamp(const Time& t) {
  time_t secs = static_cast<time_t>(t.sec);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace core
