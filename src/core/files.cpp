/*
 * Wraps a few POSIX calls so that failures come back as Status values worded by PathError.
 * MakeDirs calls itself on the parent until it meets an existing directory, then creates the
 * missing ones on the way back. ReadFile keeps a missing file apart from a failure: the first is
 * an ok result holding an empty optional, the second an error.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace core {

Status PathError(std::string_view op, const std::string& path, int err) {
  return Errorf(std::string(op) + " " + path + ": " + std::strerror(err));
}

Status MakeDirs(const std::string& dir, std::vector<std::string>* made) {
  if (dir.empty()) return OkStatus();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Errorf("mkdir " + dir + ": not a directory");
  }
  std::string_view trimmed = TrimRight(dir, '/');
  auto slash = trimmed.rfind('/');
  // The slash > 0 test ends the recursion below the root: for "/a" the slash is at 0, so only "/a"
  // itself is made.
  if (slash != std::string_view::npos && slash > 0) {
    if (Status s = MakeDirs(std::string(trimmed.substr(0, slash)), made); !s.ok()) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Saved first because the stat below may overwrite errno.
    const int err = errno;
    // Lost a race with another creator, or the path ends in "/." or "..".
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", dir, err);
  }
  if (made != nullptr) made->push_back(dir);
  return OkStatus();
}

Result<std::optional<std::string>> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return PathError("open", path, errno);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace core
