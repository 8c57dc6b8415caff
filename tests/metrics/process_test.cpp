/*
 * Runs the parsers of the Linux /proc texts on fixed strings, then collects the figures of the
 * running test process. The parsers take a text and return an optional, so a missing or malformed
 * entry gives no value instead of a misleading zero. The live figures differ from run to run, so
 * they are only held against bounds and against each other.
 */
#include "metrics/process.h"

#include <gtest/gtest.h>

#include <map>

#include "core/time.h"

namespace metrics {
namespace {

TEST(Process, StatFieldsCountFromTheLastParenthesis) {
  // A command name may hold blanks and ") (" itself; fields 14, 15 and 22.
  const char* stat =
      "4242 (a) b (c d) S 1 4242 4242 0 -1 4194560 2000 0 3 0 "
      "150 75 0 0 20 0 9 0 123456 90000000 2500 18446744073709551615 1 1 0 0 0 0\n";
  // After the last parenthesis S is field 3, which makes 150 field 14, 75 field 15 and 123456
  // field 22.
  auto t = parseProcessStat(stat);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->userTicks, 150u);
  EXPECT_EQ(t->systemTicks, 75u);
  EXPECT_EQ(t->startTicks, 123456u);

  // Refused in turn: too few fields, no parenthesis to count from, and a word where field 14
  // should be a number.
  EXPECT_FALSE(parseProcessStat("4242 (cut) S 1 2 3"));
  EXPECT_FALSE(parseProcessStat("no parenthesis at all"));
  EXPECT_FALSE(parseProcessStat("1 (x) S 1 1 1 0 -1 0 0 0 0 0 abc 75 0 0 20 0 9 0 5 9 9"));
}

TEST(Process, LimitsBootTimeAndStatm) {
  const char* limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 524288               files     \n"
      "Max locked memory         8388608              8388608              bytes     \n";
  // The soft limit counts, not the hard one of 524288 beside it.
  EXPECT_EQ(parseMaxOpenFiles(limits), 1024);
  // "unlimited" has no number to report and gives the same result as a missing line.
  EXPECT_EQ(parseMaxOpenFiles("Max open files            unlimited            unlimited  files\n"),
            std::nullopt);
  EXPECT_EQ(parseMaxOpenFiles("Max processes 10 10 processes\n"), std::nullopt);

  EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000);
  // The key must match as a whole word; "btimex" only begins like it.
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nbtimex 5\n"), std::nullopt);

  auto m = parseStatm("2000 350 120 1 0 400 0\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->virtualPages, 2000u);
  EXPECT_EQ(m->residentPages, 350u);
  EXPECT_FALSE(parseStatm("2000"));
}

TEST(Process, ReadsThisProcess) {
  std::vector<MetricFamily> out;
  collectProcess(out);
  std::map<std::string, double> got;
  for (const auto& f : out) {
    ASSERT_EQ(f.samples.size(), 1u) << f.name;
    got[f.name] = f.samples[0].value;
  }
  // Looked up with contains first, because operator[] below would insert 0 for a missing family,
  // and 0 passes a check such as the one on CPU seconds.
  for (const char* name :
       {"process_cpu_seconds_total", "process_start_time_seconds", "process_virtual_memory_bytes",
        "process_resident_memory_bytes", "process_open_fds", "process_max_fds"}) {
    EXPECT_TRUE(got.contains(name)) << name;
  }
  const double now = static_cast<double>(core::Now().sec);
  // Two seconds of slack allow for rounding in either time.
  EXPECT_LE(got["process_start_time_seconds"], now + 2);
  EXPECT_GT(got["process_start_time_seconds"], now - 3600);  // this test started just now
  EXPECT_GE(got["process_open_fds"], 3);                     // at least the standard streams
  EXPECT_GE(got["process_max_fds"], got["process_open_fds"]);
  EXPECT_GT(got["process_resident_memory_bytes"], 100000);
  EXPECT_GE(got["process_virtual_memory_bytes"], got["process_resident_memory_bytes"]);
  EXPECT_GE(got["process_cpu_seconds_total"], 0);
}

}  // namespace
}  // namespace metrics
