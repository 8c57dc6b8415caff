// The shim: the small process between the service and one git. It puts git
// in a process group of its own, tells the runner once how git started or
// ended (a ShimReport on the report pipe), and watches a "lifeline" pipe
// whose write end the runner holds. When the lifeline closes (the runner
// let go because its context ended or the command is over, or the service
// died and the kernel closed it), the shim kills git's whole group, so
// neither git nor the transports it started outlive the service.
//
// Everything in shim.cpp runs in a forked child of a multi-threaded
// process, between fork and exec (the shim itself never execs): only
// async-signal-safe calls, no allocation, no locks.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace mirror {

// The shim's descriptors, in the order runShim takes them: git's standard
// input, output and error, the lifeline's read end, the report's write end.
constexpr int kShimFds = 5;

// What the shim says about git, once, on the report pipe.
struct ShimReport {
  enum Kind : int32_t { kStartFailed = 1, kExited = 2, kSignaled = 3 };
  int32_t kind = 0;
  int32_t value = 0;  // errno, exit code or signal number
  int32_t coreDumped = 0;
};

// Writes r whole to fd, retrying interrupted writes; errors are dropped.
void writeReport(int fd, const ShimReport& r);
// The report of a program that could not be started, with its errno.
void reportStartFailure(int fd, int err);

// Waits for child pid to end, through interrupted waits; its wait status.
int reapChild(pid_t pid);

// The body of a freshly forked shim: moves fds to 0-4, closes every other
// descriptor (other runs' lifelines included), starts path with argv and
// envp, reports, waits for the lifeline to close, kills git's group and
// exits.
[[noreturn]] void runShim(const int fds[kShimFds], const char* path, char* const* argv,
                          char* const* envp);

}  // namespace mirror
