#include "mirror/shim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

namespace mirror {
namespace {

// Where runShim puts the lifeline and the report pipe.
constexpr int kLifeline = 3;
constexpr int kReport = 4;

void onChildSignal(int) {}

ShimReport reportOfStatus(int st) {
  ShimReport r;
  if (WIFSIGNALED(st)) {
    r.kind = ShimReport::kSignaled;
    r.value = WTERMSIG(st);
    r.coreDumped = WCOREDUMP(st) ? 1 : 0;
  } else {
    r.kind = ShimReport::kExited;
    r.value = WEXITSTATUS(st);
  }
  return r;
}

ShimReport reportOfSiginfo(const siginfo_t& si) {
  ShimReport r;
  if (si.si_code == CLD_EXITED) {
    r.kind = ShimReport::kExited;
    r.value = si.si_status;
  } else {
    r.kind = ShimReport::kSignaled;
    r.value = si.si_status;
    r.coreDumped = si.si_code == CLD_DUMPED ? 1 : 0;
  }
  return r;
}

// Starts the program as a vfork child in a new process group. Returns its
// pid, or -1 with *err set to the errno of the failed vfork or exec.
pid_t startProgram(const char* path, char* const* argv, char* const* envp, int* err) {
  volatile int execErr = 0;
  pid_t pid = ::vfork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // The shim ignores the terminal's signals; git gets the defaults back
    // (ignored dispositions would survive the exec).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; s++) ::sigaction(s, &dfl, nullptr);
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    execErr = errno;
    ::_exit(127);
  }
  if (pid < 0) {
    *err = errno;
    return -1;
  }
  // The group is made here too: where vfork is a plain fork (as under
  // ThreadSanitizer), the shim goes on before the child has made it, and a
  // lifeline that closed at once would kill a group that is not there yet.
  // After the child's exec this fails harmlessly: the child made it itself.
  ::setpgid(pid, pid);
  if (execErr != 0) {
    *err = execErr;
    reapChild(pid);
    return -1;
  }
  return pid;
}

// The shim proper: fds 0-2 are git's streams, 3 the lifeline, 4 the report.
[[noreturn]] void shimMain(const char* path, char* const* argv, char* const* envp) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(s, &sa, nullptr);
  sa.sa_handler = onChildSignal;
  ::sigaction(SIGCHLD, &sa, nullptr);
  // Everything stays blocked except while waiting in ppoll, so a SIGCHLD
  // cannot slip in between the exit check and the wait.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);

  int err = 0;
  pid_t pid = startProgram(path, argv, envp, &err);
  if (pid < 0) {
    reportStartFailure(kReport, err);
    ::_exit(0);
  }
  // Only git may hold its streams, so that they close when git is done.
  ::close(0);
  ::close(1);
  ::close(2);

  sigset_t waitMask;
  sigemptyset(&waitMask);
  bool exited = false;
  for (;;) {
    if (!exited) {
      siginfo_t si;
      ::memset(&si, 0, sizeof si);
      // WNOWAIT leaves git a zombie, so its pid (and so its group id)
      // cannot be reused before the group is killed below.
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          si.si_pid == pid) {
        exited = true;
        writeReport(kReport, reportOfSiginfo(si));
      }
    }
    struct pollfd p {};
    p.fd = kLifeline;
    p.events = POLLIN;
    int n = ::ppoll(&p, 1, nullptr, &waitMask);
    if (n > 0) break;  // the lifeline carries no data: readiness means EOF
    if (n < 0 && errno != EINTR) break;
  }
  // Whatever git left running in its group goes with it.
  ::kill(-pid, SIGKILL);
  const int st = reapChild(pid);
  if (!exited) writeReport(kReport, reportOfStatus(st));
  ::_exit(0);
}

}  // namespace

void writeReport(int fd, const ShimReport& r) {
  const char* c = reinterpret_cast<const char*>(&r);
  size_t n = sizeof r;
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
}

void reportStartFailure(int fd, int err) {
  ShimReport r;
  r.kind = ShimReport::kStartFailed;
  r.value = err;
  writeReport(fd, r);
}

int reapChild(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

[[noreturn]] void runShim(const int fds[kShimFds], const char* path, char* const* argv,
                          char* const* envp) {
  // Through descriptors above the target range first, so that moving one
  // never overwrites another that is still to be moved.
  int high[kShimFds];
  for (int i = 0; i < kShimFds; i++) {
    high[i] = ::fcntl(fds[i], F_DUPFD, 10);
    if (high[i] < 0) ::_exit(126);
  }
  for (int i = 0; i < kShimFds; i++) {
    if (::dup2(high[i], i) < 0) ::_exit(126);
  }
  ::close_range(kShimFds, ~0U, 0);
  shimMain(path, argv, envp);
}

}  // namespace mirror
