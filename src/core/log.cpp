#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/time.h"

namespace core {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void Emit(std::string_view line) {
  std::lock_guard lk(LogMutex());
  if (Sink()) {
    Sink()(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

}  // namespace

void Log(std::string_view message) {
  std::string line = FormatLocalLogStamp(Now());
  line += ' ';
  line += message;
  line += '\n';
  Emit(line);
}

void Fatal(std::string_view message) {
  Log(message);
  ::_exit(1);
}

void WriteStderr(std::string_view text) { Emit(text); }

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace core
