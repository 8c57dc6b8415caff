// Time arithmetic and text forms at the ends of the range: nothing may
// overflow (the sanitizer build stops on it), and the stored form must keep
// its width and order whatever instant it is given.
#include "core/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace core {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Time, AddSecondsSaturates) {
  const int64_t now = Now().sec;
  struct Case {
    int64_t from, add, want;
  } cases[] = {
      {now, 1800, now + 1800},
      {now, -1800, now - 1800},
      // a run's end with the largest interval
      {now, kMax, kMax},
      {kMax, 1, kMax},
      {kMax - 5, 5, kMax},
      {-now, kMin, kMin},
      {kMin, -1, kMin},
      {kMin, kMax, -1},
      {kMax, kMin, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " + " + std::to_string(c.add));
    Time t = Time{c.from, 7, 3600}.AddSeconds(c.add);
    EXPECT_EQ(t.sec, c.want);
    EXPECT_EQ(t.nsec, 7);
    EXPECT_EQ(t.offset, 3600);
  }
}

TEST(Time, StoredFormKeepsWidthAndOrderForEveryInstant) {
  struct Case {
    Time t;
    const char* stored;
  } cases[] = {
      {Time{kMax, 999999999, 0}, "9999-12-31T23:59:59Z"},
      {Now().AddSeconds(kMax), "9999-12-31T23:59:59Z"},
      {Time{Time::kMaxStored + 1, 0, 0}, "9999-12-31T23:59:59Z"},
      {Time{Time::kMaxStored, 0, 0}, "9999-12-31T23:59:59Z"},
      {Time{1740816309, 0, -3600}, "2025-03-01T08:05:09Z"},
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{Time::kMinStored, 0, 0}, "0000-01-01T00:00:00Z"},
      {Time{Time::kMinStored - 1, 0, 0}, "0000-01-01T00:00:00Z"},
      {Time{kMin, 0, 0}, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t.sec);
    EXPECT_EQ(FormatStored(c.t), c.stored);
  }
  // Both ends read back as what they say.
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59Z")->sec, Time::kMaxStored);
  EXPECT_EQ(ParseRFC3339("0000-01-01T00:00:00Z")->sec, Time::kMinStored);
}

TEST(Time, JSONFormOfExtremeInstants) {
  EXPECT_EQ(FormatRFC3339(Time{Time::kMaxStored, 0, 0}), "9999-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(Time{Time::kMaxStored + 1, 0, 0}), "10000-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time{1740816309, 5000, 7200}), "2025-03-01T10:05:09.000005+02:00");
  // Whatever the instant and offset, the text is made without overflow.
  for (Time t : {Time{kMax, 999999999, 0}, Time{kMax, 0, 86399}, Time{kMin, 0, 0},
                 Time{kMin, 0, -86399}, Time{0, 0, std::numeric_limits<int32_t>::min()}}) {
    EXPECT_FALSE(FormatRFC3339(t).empty()) << t.sec;
  }
}

}  // namespace
}  // namespace core
