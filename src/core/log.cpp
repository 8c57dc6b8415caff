/*
 * Log builds a complete stamped line and passes it to emit, which WriteStderr uses too. Both
 * therefore share one lock and one destination, the sink if set and otherwise standard error. The
 * sink runs with that lock held, so it must not log or call SetLogSink itself.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/time.h"

namespace core {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // After a partial write the next round sends the rest; an error other than EINTR drops it.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(std::string_view line) {
  std::lock_guard lk(logMutex());
  if (logSink()) {
    logSink()(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

}  // namespace

void Log(std::string_view message) {
  std::string line = FormatLocalLogStamp(Now());
  line += ' ';
  line += message;
  line += '\n';
  emit(line);
}

void Fatal(std::string_view message) {
  Log(message);
  ::_exit(1);
}

void WriteStderr(std::string_view text) { emit(text); }

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(logMutex());
  logSink() = std::move(sink);
}

}  // namespace core
