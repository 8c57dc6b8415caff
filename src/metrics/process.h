// The standard process metrics of Prometheus' client libraries, read from
// /proc at each scrape: process_cpu_seconds_total, process_open_fds,
// process_max_fds, process_virtual_memory_bytes,
// process_resident_memory_bytes and process_start_time_seconds.
//
// A value whose source cannot be read (no /proc, a changed format) is left
// out rather than failing the scrape. The parsers are pure functions; the
// collector reads only the calling process and is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "metrics/registry.h"

namespace metrics {

// The fields of /proc/self/stat a scrape needs, in clock ticks.
struct ProcessTimes {
  uint64_t userTicks = 0;
  uint64_t systemTicks = 0;
  uint64_t startTicks = 0;  // after boot
};

// Parses a /proc/[pid]/stat line. The command name in parentheses may hold
// blanks and parentheses itself, so fields are counted from the last ")".
std::optional<ProcessTimes> parseProcessStat(std::string_view text);

// The "btime" line of /proc/stat: boot time in seconds since the epoch.
std::optional<int64_t> parseBootTime(std::string_view text);

// The soft limit of "Max open files" in /proc/[pid]/limits; none when
// "unlimited" or absent.
std::optional<int64_t> parseMaxOpenFiles(std::string_view text);

// Virtual and resident size in pages from /proc/[pid]/statm.
struct ProcessMemory {
  uint64_t virtualPages = 0;
  uint64_t residentPages = 0;
};
std::optional<ProcessMemory> parseStatm(std::string_view text);

// Appends the process families of this process.
void collectProcess(std::vector<MetricFamily>& out);

// collectProcess as a registry collector.
Collector ProcessCollector();

}  // namespace metrics
