/*
 * Closes and replaces owned descriptors, hands both ends of a new pipe to two such owners, and
 * words errno and signal numbers in lower case, with a fallback for numbers the C library cannot
 * describe.
 */
#include "mirror/fd.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "core/text.h"

namespace mirror {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

std::string errnoText(int e) {
  const char* d = strerrordesc_np(e);
  return core::ToLowerASCII(d != nullptr ? d : "unknown error");
}

std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  return core::ToLowerASCII(d);
}

}  // namespace mirror
