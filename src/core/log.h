// The process log: one line per call on standard error, prefixed with the
// local date and time ("YYYY/MM/DD HH:MM:SS "). Each line is written with a
// single write under a process-wide lock, so concurrent writers never
// interleave. Messages begin with "ferncot: " by convention of the callers.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace core {

void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line and ends the process with status 1 at once: no
// destructors run, no other component is stopped.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Writes text to standard error as it is, without the time prefix.
void WriteStderr(std::string_view text);

// Tests may catch the log: every whole line (with its prefix and newline)
// goes to the sink instead of standard error. Pass nullptr to restore.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace core
