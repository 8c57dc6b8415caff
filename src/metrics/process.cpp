/*
 * Reads the calling process's CPU time, start time, memory and descriptor figures from /proc and
 * appends them as metric families. collectProcess reads the files and hands their text to the
 * parsers, which build on nextField and parseNumber and return nothing when the text does not fit.
 * It then converts ticks and pages to seconds and bytes. Each source is handled on its own, except
 * that the start time needs both the process's stat file and the system's boot time.
 */
#include "metrics/process.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <utility>

#include "core/files.h"

namespace metrics {

namespace {

// A file of /proc; none when it cannot be read.
std::optional<std::string> readFile(const char* path) {
  auto text = core::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next blank-separated field of s, consumed.
std::string_view nextField(std::string_view& s) {
  // Returns an empty view once only blanks are left, which callers take as a missing field. The
  // result points into the caller's text and is valid only as long as that text.
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  size_t j = i;
  while (j < s.size() && !isBlank(s[j])) ++j;
  std::string_view f = s.substr(i, j - i);
  s.remove_prefix(j);
  return f;
}

template <typename T>
bool parseNumber(std::string_view s, T& out) {
  // The whole field must be a number that fits T: "12x" fails because parsing stops before the
  // end, and an overflowing value fails through r.ec.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

MetricFamily gauge(std::string name, std::string help, double v) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = Type::kGauge;
  // The empty label list matches the family's empty labelNames; WriteFamily would drop the sample
  // otherwise.
  f.samples.push_back(Sample{{}, v});
  return f;
}

}  // namespace

std::optional<ProcessTimes> parseProcessStat(std::string_view text) {
  // For "7 (a) b) S 1" the search from the end finds the parenthesis after "b", so the next field
  // is the state "S".
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Field 3 (the state) follows the name; utime and stime are 14 and 15,
  // starttime is 22.
  ProcessTimes t;
  // Fields in between are consumed but not parsed, so a negative number among them does no harm. A
  // line that ends before field 22 gives no result at all.
  for (int field = 3; field <= 22; ++field) {
    std::string_view f = nextField(rest);
    if (f.empty()) return std::nullopt;
    if (field == 14 && !parseNumber(f, t.userTicks)) return std::nullopt;
    if (field == 15 && !parseNumber(f, t.systemTicks)) return std::nullopt;
    if (field == 22 && !parseNumber(f, t.startTicks)) return std::nullopt;
  }
  return t;
}

std::optional<int64_t> parseBootTime(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline nl is npos and substr takes the rest, so a last line without a line end is
    // still read.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // This consumes the key, which leaves the number as the next field of the same line.
    if (nextField(line) != "btime") continue;
    int64_t v = 0;
    if (parseNumber(nextField(line), v)) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int64_t> parseMaxOpenFiles(std::string_view text) {
  constexpr std::string_view kKey = "Max open files";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with(kKey)) continue;
    // The key contains blanks, so it is cut off as a prefix instead of with nextField. From "Max
    // open files 1024 4096 files" the next field is then 1024, the soft limit.
    line.remove_prefix(kKey.size());
    int64_t v = 0;
    if (parseNumber(nextField(line), v)) return v;
    return std::nullopt;  // "unlimited"
  }
  return std::nullopt;
}

std::optional<ProcessMemory> parseStatm(std::string_view text) {
  ProcessMemory m;
  if (!parseNumber(nextField(text), m.virtualPages)) return std::nullopt;
  if (!parseNumber(nextField(text), m.residentPages)) return std::nullopt;
  return m;
}

void collectProcess(std::vector<MetricFamily>& out) {
  // sysconf returns -1 on failure; the checks for a positive value below keep it out of the
  // division and the products.
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);

  if (auto stat = readFile("/proc/self/stat"); stat && ticks > 0) {
    if (auto t = parseProcessStat(*stat)) {
      MetricFamily cpu;
      cpu.name = "process_cpu_seconds_total";
      cpu.help = "Total user and system CPU time spent in seconds.";
      cpu.type = Type::kCounter;
      // At 100 ticks per second, 150 user and 50 system ticks give 2 seconds. The ticks are added
      // as integers and divided as doubles, so fractions of a second survive.
      cpu.samples.push_back(Sample{{}, static_cast<double>(t->userTicks + t->systemTicks) / ticks});
      out.push_back(std::move(cpu));
      auto procStat = readFile("/proc/stat");
      // The start is counted in ticks after boot: a boot time of 1000 and 250 ticks at 100 per
      // second give 1002.5. Without a boot time only this gauge is missing.
      if (auto boot = procStat ? parseBootTime(*procStat) : std::nullopt) {
        out.push_back(gauge(
            "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            static_cast<double>(*boot) + static_cast<double>(t->startTicks) / ticks));
      }
    }
  }
  if (auto statm = readFile("/proc/self/statm"); statm && page > 0) {
    if (auto m = parseStatm(*statm)) {
      out.push_back(gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                          static_cast<double>(m->virtualPages) * page));
      out.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                          static_cast<double>(m->residentPages) * page));
    }
  }
  // The count includes the descriptor that lists the directory, as the
  // client libraries' counts do.
  std::error_code ec;
  // With an error_code the constructor reports a missing or unreadable directory through ec
  // instead of throwing.
  std::filesystem::directory_iterator it("/proc/self/fd", ec);
  if (!ec) {
    int64_t n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++n;
    }
    // An error midway would leave too small a count, so the gauge is then dropped.
    if (!ec) out.push_back(gauge("process_open_fds", "Number of open file descriptors.", n));
  }
  if (auto limits = readFile("/proc/self/limits")) {
    if (auto max = parseMaxOpenFiles(*limits)) {
      out.push_back(gauge("process_max_fds", "Maximum number of open file descriptors.",
                          static_cast<double>(*max)));
    }
  }
}

// Reports success whatever could be read, so missing process figures do not make Registry::Render
// fail.
Collector ProcessCollector() {
  return [](std::vector<MetricFamily>& out) {
    collectProcess(out);
    return core::OkStatus();
  };
}

}  // namespace metrics
