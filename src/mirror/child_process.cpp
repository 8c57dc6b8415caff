/*
 * Starts a program under a shim and gathers its output, error text and end in one ChildResult.
 * runChild makes the pipes first, hands the shim its ends through the spawner or a fork, and
 * closes its own copies. One poll loop then reads output, errors and the shim's report, and also
 * watches an eventfd that the context writes to when it ends. The result is worked out last, from
 * the report and from whether both streams had closed.
 */
#include "mirror/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "mirror/fd.h"
#include "mirror/shim.h"
#include "mirror/spawner.h"

namespace mirror {
namespace {

ChildResult notStarted(int e) {
  ChildResult r;
  r.started = false;
  r.failure = errnoText(e);
  return r;
}

// Reads what is there; false at EOF or on a read error.
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      // A short read means the pipe is empty for now. Returning here also keeps the later blocking
      // read of the report from waiting for more bytes than it needs.
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// Expects a report of a program that did start: every kind but kExited is read as a signal, so
// runChild handles kStartFailed before calling this.
std::string describe(const ShimReport& r) {
  if (r.kind == ShimReport::kExited) return "exit status " + std::to_string(r.value);
  return "signal: " + signalText(r.value) + (r.coreDumped ? " (core dumped)" : "");
}

// The program's standard input: /dev/null, or an anonymous file holding
// input, positioned at its start. Invalid on failure, errno set.
Fd standardInput(const std::string& input) {
  if (input.empty()) return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd f(::memfd_create("git-input", MFD_CLOEXEC));
  if (!f.valid()) return f;
  auto failed = [&f](int e) {
    f.reset();
    errno = e;
    return Fd();
  };
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(f.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands for it.
    if (n <= 0) return failed(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // The writes left the offset at the end, and the program shares it: without the rewind it would
  // read end of file at once.
  if (::lseek(f.get(), 0, SEEK_SET) != 0) return failed(errno);
  return f;
}

}  // namespace

ChildResult runChild(const core::Context& ctx, ChildCommand cmd) {
  // Made before any fork: the forked shim may not allocate.
  std::vector<char*> argv, envp;
  // These pointers lead into cmd's own strings, so cmd.args and cmd.env must stay unchanged until
  // the fork.
  for (auto& a : cmd.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : cmd.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd in = standardInput(cmd.input);
  Fd outR, outW, errR, errW, lifeR, lifeW, repR, repW;
  if (!in.valid() || !makePipe(outR, outW) || !makePipe(errR, errW) || !makePipe(lifeR, lifeW) ||
      !makePipe(repR, repW)) {
    return notStarted(errno);
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return notStarted(errno);

  const int shimFds[kShimFds] = {in.get(), outW.get(), errW.get(), lifeR.get(), repW.get()};
  pid_t shim = -1;  // only when this process forked the shim itself
  if (!Spawner::Get().Spawn(cmd.path, cmd.args, cmd.env, shimFds)) {
    shim = ::fork();
    if (shim == 0) runShim(shimFds, cmd.path.c_str(), argv.data(), envp.data());
    if (shim < 0) return notStarted(errno);
  }
  // A pipe reports end of file only when every write end is closed; with outW, errW or repW still
  // open here, the loop would never see one.
  in.reset();
  outW.reset();
  errW.reset();
  lifeR.reset();
  repW.reset();
  for (int fd : {outR.get(), errR.get(), repR.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  ChildResult res;
  std::string rep;
  bool outOpen = true, errOpen = true, repOpen = true, canceled = false;
  std::optional<core::Clock::time_point> streamDeadline;
  {
    const int wakeFd = wake.get();
    core::Context::Subscription sub = ctx.OnDone([wakeFd] {
      uint64_t one = 1;
      ssize_t n = ::write(wakeFd, &one, sizeof one);
      (void)n;
    });
    for (;;) {
      bool reported = rep.size() >= sizeof(ShimReport) || !repOpen;
      if (reported && !streamDeadline) streamDeadline = core::Clock::now() + cmd.streamWait;
      if (!outOpen && !errOpen && reported) break;
      int timeout = -1;
      if (streamDeadline) {
        // Rounded up so that the wait is not cut short: 0.4 ms left gives a timeout of 1, where
        // rounding down would give 0 and end the loop early.
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*streamDeadline - core::Clock::now());
        if (left.count() <= 0) break;
        timeout = static_cast<int>(left.count());
      }
      struct pollfd pfd[4];
      int fds[4];
      nfds_t n = 0;
      auto add = [&](int fd) {
        fds[n] = fd;
        pfd[n] = {fd, POLLIN, 0};
        n++;
      };
      if (outOpen) add(outR.get());
      if (errOpen) add(errR.get());
      if (repOpen) add(repR.get());
      // The eventfd is never read, so it stays readable once written; polling it again after the
      // cancel would make the loop spin.
      if (!canceled) add(wakeFd);
      int r = ::poll(pfd, n, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t i = 0; i < n; i++) {
        if (pfd[i].revents == 0) continue;
        int fd = fds[i];
        if (fd == outR.get()) {
          outOpen = drain(fd, res.out);
        } else if (fd == errR.get()) {
          errOpen = drain(fd, res.err);
        } else if (fd == repR.get()) {
          repOpen = drain(fd, rep);
        } else {
          // The context ended: letting go of the lifeline makes the shim
          // kill git's group; then the streams close and the report comes.
          canceled = true;
          lifeW.reset();
          // Replaces a deadline already running: with a streamWait of 10 s, a report at 0 s and a
          // cancel at 6 s, the wait ends at 16 s.
          streamDeadline = core::Clock::now() + cmd.streamWait;
        }
      }
    }
  }
  const bool streamsClosed = !outOpen && !errOpen;
  outR.reset();
  errR.reset();
  lifeW.reset();
  // The deadline can pass before the report is here. The lifeline is already released, so the pipe
  // is made blocking again and read until the report is whole or the pipe closes.
  if (repOpen && rep.size() < sizeof(ShimReport)) {
    ::fcntl(repR.get(), F_SETFL, ::fcntl(repR.get(), F_GETFL) & ~O_NONBLOCK);
    while (rep.size() < sizeof(ShimReport) && drain(repR.get(), rep)) {
    }
  }
  // Only a shim forked here is this process's child to reap; for a spawned one the 0 is never
  // looked at.
  const int shimStatus = shim > 0 ? reapChild(shim) : 0;

  if (rep.size() < sizeof(ShimReport)) {
    // The shim died (or was never started) before it could say anything.
    if (shim < 0) {
      res.failure = "git shim ended without a report";
    } else if (WIFSIGNALED(shimStatus)) {
      res.failure = "signal: " + signalText(WTERMSIG(shimStatus));
    } else {
      res.failure = "exit status " + std::to_string(WEXITSTATUS(shimStatus));
    }
    return res;
  }
  ShimReport report;
  ::memcpy(&report, rep.data(), sizeof report);
  if (report.kind == ShimReport::kStartFailed) return notStarted(report.value);
  if (report.kind == ShimReport::kExited && report.value == 0) {
    if (streamsClosed) {
      res.succeeded = true;
    } else {
      res.failure = "exec: WaitDelay expired before I/O complete";
    }
    return res;
  }
  res.failure = describe(report);
  return res;
}

}  // namespace mirror
