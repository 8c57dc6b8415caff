// Owned file descriptors and the errno and signal texts of the git runner's
// process code. Fd is a plain value, used by one thread at a time.
#pragma once

#include <string>

namespace mirror {

// Closes its descriptor when dropped or reset. Movable, not copyable.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A close-on-exec pipe; false (errno set) when none could be made.
bool makePipe(Fd& r, Fd& w);

// "no such file or directory": the C library's description, lower case.
std::string errnoText(int e);
// "killed": the signal's description, lower case.
std::string signalText(int sig);

}  // namespace mirror
