#include "mirror/git.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/base64.h"
#include "core/log.h"
#include "core/text.h"

extern char** environ;

namespace mirror {
namespace {

// Appended to the service's environment for every command, in this order.
// GIT_ALLOW_PROTOCOL limits git to the transports a source may name, so no
// source text can reach ext:: or another transport that runs commands.
constexpr std::array<std::string_view, 4> kFixedEnv = {
    "GIT_TERMINAL_PROMPT=0", "GIT_LFS_SKIP_SMUDGE=1", "GIT_HTTP_VERSION=HTTP/1.1",
    "GIT_ALLOW_PROTOCOL=file:http:https"};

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
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

// What the shim tells the runner about git, once, on the report pipe.
struct Report {
  int32_t kind = 0;
  int32_t value = 0;  // errno, exit code or signal number
  int32_t coreDumped = 0;
};
constexpr int32_t kStartFailed = 1;
constexpr int32_t kExited = 2;
constexpr int32_t kSignaled = 3;

std::string lowerErrno(int e) {
  const char* d = strerrordesc_np(e);
  return core::ToLowerASCII(d != nullptr ? d : "unknown error");
}

// Fixed descriptors inside the shim.
constexpr int kShimLifeline = 3;
constexpr int kShimReport = 4;

// ---- Between fork and _exit only async-signal-safe calls are made: the
// service is multi-threaded, and the shim never execs.

void onChildSignal(int) {}

void writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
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

Report reportOfStatus(int st) {
  Report r;
  if (WIFSIGNALED(st)) {
    r.kind = kSignaled;
    r.value = WTERMSIG(st);
    r.coreDumped = WCOREDUMP(st) ? 1 : 0;
  } else {
    r.kind = kExited;
    r.value = WEXITSTATUS(st);
  }
  return r;
}

Report reportOfSiginfo(const siginfo_t& si) {
  Report r;
  if (si.si_code == CLD_EXITED) {
    r.kind = kExited;
    r.value = si.si_status;
  } else {
    r.kind = kSignaled;
    r.value = si.si_status;
    r.coreDumped = si.si_code == CLD_DUMPED ? 1 : 0;
  }
  return r;
}

// Starts git as a vfork child in a new process group. Returns its pid, or
// -1 with *err set to the errno of the failed vfork or exec.
pid_t startGit(const char* path, char* const* argv, char* const* envp, int* err) {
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
  if (execErr != 0) {
    *err = execErr;
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

// The shim: fds 0-2 are git's streams, 3 the lifeline, 4 the report pipe.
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
  pid_t pid = startGit(path, argv, envp, &err);
  if (pid < 0) {
    Report r;
    r.kind = kStartFailed;
    r.value = err;
    writeAll(kShimReport, &r, sizeof r);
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
        Report r = reportOfSiginfo(si);
        writeAll(kShimReport, &r, sizeof r);
      }
    }
    struct pollfd p {};
    p.fd = kShimLifeline;
    p.events = POLLIN;
    int n = ::ppoll(&p, 1, nullptr, &waitMask);
    if (n > 0) break;  // the lifeline carries no data: readiness means EOF
    if (n < 0 && errno != EINTR) break;
  }
  // Whatever git left running in its group goes with it.
  ::kill(-pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!exited) {
    Report r = reportOfStatus(st);
    writeAll(kShimReport, &r, sizeof r);
  }
  ::_exit(0);
}

// Puts the five descriptors at 0-4 and closes everything else, including
// other runs' lifelines inherited by this fork.
[[noreturn]] void shimChild(int in, int out, int err, int life, int report, const char* path,
                            char* const* argv, char* const* envp) {
  const int from[5] = {in, out, err, life, report};
  int high[5];
  for (int i = 0; i < 5; i++) {
    high[i] = ::fcntl(from[i], F_DUPFD, 10);
    if (high[i] < 0) ::_exit(126);
  }
  for (int i = 0; i < 5; i++) {
    if (::dup2(high[i], i) < 0) ::_exit(126);
  }
  ::close_range(5, ~0U, 0);
  shimMain(path, argv, envp);
}

// ---- The spawner: a small helper process, forked once while the service is
// still small, that forks the shims. Forking the service itself for every
// command would copy its page tables and make every page the service then
// writes a copy-on-write fault for as long as the shim lives; the idle
// spawner costs nearly nothing to fork.
//
// A request is one SOCK_SEQPACKET message: the counts of arguments and
// environment entries, then git's path, the arguments and the entries, each
// NUL-terminated; with it travel the shim's five descriptors. The spawner
// runs only async-signal-safe code on buffers allocated before its fork.

constexpr size_t kRequestCapacity = 1 << 20;
constexpr size_t kMaxPointers = 1 << 14;
constexpr int kRequestFds = 5;

pid_t rawFork() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

[[noreturn]] void spawnerMain(int sock, char* buf, char** ptrs) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  // SIGCHLD ignored: finished shims are reaped by the kernel.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) ::sigaction(s, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (sock != 3 && ::dup2(sock, 3) < 0) ::_exit(1);
  ::close_range(4, ~0U, 0);
  // The service's standard streams stay the service's: whoever reads its
  // log sees the end of it when the service ends.
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) ::_exit(1);
  for (int i = 0; i < 3; i++) ::dup2(null, i);
  if (null > 3) ::close(null);
  for (;;) {
    struct iovec iov {
      buf, kRequestCapacity
    };
    alignas(struct cmsghdr) char ctrl[CMSG_SPACE(sizeof(int) * kRequestFds)];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ssize_t n = ::recvmsg(3, &msg, MSG_CMSG_CLOEXEC);
    if (n == 0) ::_exit(0);  // the service is gone
    if (n < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    int fds[kRequestFds];
    int nfds = 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; i++) {
        int fd;
        ::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (nfds < kRequestFds) {
          fds[nfds++] = fd;
        } else {
          ::close(fd);
        }
      }
    }
    // A malformed request is dropped; the runner then sees the report pipe
    // close without a report.
    bool ok = nfds == kRequestFds && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
              static_cast<size_t>(n) >= 8;
    uint32_t nargs = 0, nenv = 0;
    if (ok) {
      ::memcpy(&nargs, buf, 4);
      ::memcpy(&nenv, buf + 4, 4);
      ok = nargs >= 1 && static_cast<size_t>(nargs) + nenv + 3 <= kMaxPointers;
    }
    // Strings: path, nargs arguments, nenv entries.
    size_t pos = 8, want = 1 + static_cast<size_t>(nargs) + nenv, got = 0;
    char* path = nullptr;
    while (ok && got < want) {
      char* start = buf + pos;
      while (pos < static_cast<size_t>(n) && buf[pos] != '\0') pos++;
      if (pos >= static_cast<size_t>(n)) {
        ok = false;
        break;
      }
      pos++;
      if (got == 0) {
        path = start;
      } else if (got <= nargs) {
        ptrs[got - 1] = start;
      } else {
        ptrs[got] = start;  // after argv's terminating null
      }
      got++;
    }
    if (ok) {
      ptrs[nargs] = nullptr;
      ptrs[nargs + 1 + nenv] = nullptr;
      pid_t pid = rawFork();
      if (pid == 0) {
        ::close(3);
        shimChild(fds[0], fds[1], fds[2], fds[3], fds[4], path, ptrs, ptrs + nargs + 1);
      }
      if (pid < 0) {
        Report r;
        r.kind = kStartFailed;
        r.value = errno;
        writeAll(fds[4], &r, sizeof r);
      }
    }
    for (int i = 0; i < nfds; i++) ::close(fds[i]);
  }
}

// The service's end of the spawner. One per process, made on first use and
// kept for the life of the process.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();
    return *s;
  }

  // Hands one command to the spawner; false when there is none (it could
  // not be started or has died) or the request does not fit, and the caller
  // forks its own shim.
  bool Spawn(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const int fds[kRequestFds]) {
    std::string req(8, '\0');
    uint32_t nargs = static_cast<uint32_t>(args.size()), nenv = static_cast<uint32_t>(env.size());
    if (nargs + nenv + 3 > kMaxPointers) return false;
    ::memcpy(req.data(), &nargs, 4);
    ::memcpy(req.data() + 4, &nenv, 4);
    req.append(path).push_back('\0');
    for (const auto& a : args) req.append(a).push_back('\0');
    for (const auto& e : env) req.append(e).push_back('\0');
    if (req.size() > kRequestCapacity) return false;

    struct iovec iov {
      req.data(), req.size()
    };
    alignas(struct cmsghdr) char ctrl[CMSG_SPACE(sizeof(int) * kRequestFds)] = {};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * kRequestFds);
    ::memcpy(CMSG_DATA(c), fds, sizeof(int) * kRequestFds);

    std::lock_guard lk(mu_);
    if (!sock_.valid()) return false;
    for (;;) {
      ssize_t n = ::sendmsg(sock_.get(), &msg, MSG_NOSIGNAL);
      if (n >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == EMSGSIZE) return false;
      core::Logf("ferncot: git spawner: {}; forking from the service instead", lowerErrno(errno));
      sock_.reset();
      ::waitpid(pid_, nullptr, WNOHANG);
      return false;
    }
  }

 private:
  Spawner() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    Fd mine(sv[0]), theirs(sv[1]);
    int size = static_cast<int>(kRequestCapacity + 4096);
    ::setsockopt(mine.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(theirs.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Made here, used only by the spawner's copy of this memory.
    std::vector<char> buf(kRequestCapacity);
    std::vector<char*> ptrs(kMaxPointers);
    pid_t pid = ::fork();
    if (pid == 0) spawnerMain(theirs.get(), buf.data(), ptrs.data());
    if (pid < 0) return;
    pid_ = pid;
    sock_ = std::move(mine);
  }

  std::mutex mu_;
  Fd sock_;
  pid_t pid_ = -1;
};

// ---- Runner side.

std::string signalName(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  return core::ToLowerASCII(d);
}

// The first executable "git" on the service's search path; absolute
// directories only, so nothing is picked up from the working directory.
std::optional<std::string> lookPath() {
  const char* p = ::getenv("PATH");
  if (p == nullptr) return std::nullopt;
  std::string_view rest(p);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string cand(dir);
      cand += "/git";
      struct stat st;
      if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        return cand;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The service's environment, then the additions; a later entry of the same
// name replaces an earlier one (execve would let the first one win).
std::vector<std::string> childEnv(const GitOptions& opts, const GitEnv& extra) {
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) all.emplace_back(*e);
  for (auto e : kFixedEnv) all.emplace_back(e);
  if (!opts.httpProxy.empty()) {
    all.push_back("HTTPS_PROXY=" + opts.httpProxy);
    all.push_back("HTTP_PROXY=" + opts.httpProxy);
    // git and curl prefer the lower-case forms, and read only http_proxy
    // for http URLs: without these an inherited value would win.
    all.push_back("https_proxy=" + opts.httpProxy);
    all.push_back("http_proxy=" + opts.httpProxy);
  }
  for (const auto& e : extra) all.push_back(e);

  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < all.size(); i++) {
    std::string_view s = all[i];
    last[s.substr(0, s.find('='))] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < all.size(); i++) {
    std::string_view s = all[i];
    if (last[s.substr(0, s.find('='))] == i) out.push_back(std::move(all[i]));
  }
  return out;
}

core::Status gitError(std::string_view stderrText, const std::string& description) {
  std::string_view t = core::TrimSpace(stderrText);
  return core::Status::Error("git: " + (t.empty() ? description : std::string(t)));
}

// Reads what is there; false at EOF or on a read error.
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

}  // namespace

core::Result<std::string> runGitOutput(const core::Context& ctx, const GitOptions& opts,
                                       const std::vector<std::string>& args,
                                       const GitEnv& extraEnv) {
  if (ctx.Done()) {
    core::Status e = ctx.Err();
    return core::Status::Error("git: " + e.message(), e.code());
  }
  std::optional<std::string> path = lookPath();
  if (!path) return core::Status::Error("git: exec: \"git\": executable file not found in $PATH");

  std::vector<std::string> env = childEnv(opts, extraEnv);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  argStore.emplace_back("git");
  for (const auto& a : args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto startError = [&](int e) {
    return core::Status::Error("git: fork/exec " + *path + ": " + lowerErrno(e));
  };
  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd outR, outW, errR, errW, lifeR, lifeW, repR, repW;
  if (!devnull.valid() || !makePipe(outR, outW) || !makePipe(errR, errW) ||
      !makePipe(lifeR, lifeW) || !makePipe(repR, repW)) {
    return startError(errno);
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return startError(errno);

  const int shimFds[kRequestFds] = {devnull.get(), outW.get(), errW.get(), lifeR.get(), repW.get()};
  pid_t shim = -1;  // only when this process forked the shim itself
  if (!Spawner::Get().Spawn(*path, argStore, env, shimFds)) {
    shim = ::fork();
    if (shim == 0) {
      shimChild(devnull.get(), outW.get(), errW.get(), lifeR.get(), repW.get(), path->c_str(),
                argv.data(), envp.data());
    }
    if (shim < 0) return startError(errno);
  }
  devnull.reset();
  outW.reset();
  errW.reset();
  lifeR.reset();
  repW.reset();
  for (int fd : {outR.get(), errR.get(), repR.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  std::string out, err, rep;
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
      bool reported = rep.size() >= sizeof(Report) || !repOpen;
      if (reported && !streamDeadline) streamDeadline = core::Clock::now() + opts.streamWait;
      if (!outOpen && !errOpen && reported) break;
      int timeout = -1;
      if (streamDeadline) {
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
          outOpen = drain(fd, out);
        } else if (fd == errR.get()) {
          errOpen = drain(fd, err);
        } else if (fd == repR.get()) {
          repOpen = drain(fd, rep);
        } else {
          // The context ended: letting go of the lifeline makes the shim
          // kill git's group; then the streams close and the report comes.
          canceled = true;
          lifeW.reset();
          streamDeadline = core::Clock::now() + opts.streamWait;
        }
      }
    }
  }
  bool streamsClosed = !outOpen && !errOpen;
  outR.reset();
  errR.reset();
  lifeW.reset();
  if (repOpen && rep.size() < sizeof(Report)) {
    ::fcntl(repR.get(), F_SETFL, ::fcntl(repR.get(), F_GETFL) & ~O_NONBLOCK);
    while (rep.size() < sizeof(Report) && drain(repR.get(), rep)) {
    }
  }
  int shimStatus = 0;
  if (shim > 0) {
    while (::waitpid(shim, &shimStatus, 0) < 0 && errno == EINTR) {
    }
  }

  if (rep.size() < sizeof(Report)) {
    // The shim died (or was never started) before it could say anything.
    if (shim < 0) return gitError(err, "git shim ended without a report");
    if (WIFSIGNALED(shimStatus))
      return gitError(err, "signal: " + signalName(WTERMSIG(shimStatus)));
    return gitError(err, "exit status " + std::to_string(WEXITSTATUS(shimStatus)));
  }
  Report report;
  ::memcpy(&report, rep.data(), sizeof report);
  switch (report.kind) {
    case kStartFailed:
      return startError(report.value);
    case kExited:
      if (report.value != 0) return gitError(err, "exit status " + std::to_string(report.value));
      if (!streamsClosed) return gitError(err, "exec: WaitDelay expired before I/O complete");
      return out;
    default:
      return gitError(
          err, "signal: " + signalName(report.value) + (report.coreDumped ? " (core dumped)" : ""));
  }
}

void startGitSpawner() { Spawner::Get(); }

core::Status runGit(const core::Context& ctx, const GitOptions& opts,
                    const std::vector<std::string>& args, const GitEnv& extraEnv) {
  return runGitOutput(ctx, opts, args, extraEnv).status();
}

bool transientGitError(std::string_view text) {
  static constexpr std::array<std::string_view, 17> kTransient = {
      "curl 92",
      "curl 18",
      "curl 55",
      "curl 56",
      "RPC failed",
      "early EOF",
      "unexpected disconnect",
      "invalid index-pack output",
      "Connection reset",
      "timed out",
      "TLS connection",
      "server certificate",
      "502 Bad Gateway",
      "503 Service Unavailable",
      "504 Gateway",
      "Could not resolve host",
      "Failed to connect",
  };
  for (auto s : kTransient) {
    if (text.find(s) != std::string_view::npos) return true;
  }
  return false;
}

GitEnv authHeaderEnv(std::string_view url, std::string_view user, std::string_view password) {
  std::string cred(user);
  cred += ':';
  cred += password;
  return {
      "GIT_CONFIG_COUNT=1",
      "GIT_CONFIG_KEY_0=http." + std::string(url) + ".extraHeader",
      "GIT_CONFIG_VALUE_0=Authorization: Basic " + core::EncodeBase64(cred),
  };
}

}  // namespace mirror
