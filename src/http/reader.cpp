/*
 * Wraps a descriptor that Open checks and the FileReader then owns until its destructor closes it.
 */
#include "http/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"

namespace http {

core::Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return core::PathError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Errorf("open " + path + ": not a regular file");
  }
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<FileReader>(new FileReader(fd, static_cast<int64_t>(st.st_size), path));
}

FileReader::~FileReader() { ::close(fd_); }

core::Result<size_t> FileReader::Read(char* buf, size_t n) {
  // Repeats only when a signal interrupted the read before any byte arrived; a count below n is
  // returned as it is.
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return core::PathError("read", path_, errno);
  }
}

}  // namespace http
