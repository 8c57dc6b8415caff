#include "mirror/spawner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

#include "core/log.h"

namespace mirror {
namespace {

constexpr size_t kRequestCapacity = 1 << 20;
constexpr size_t kMaxPointers = 1 << 14;

pid_t rawFork() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

// Room for the shim's descriptors beside a request.
struct FdsControl {
  alignas(struct cmsghdr) char buf[CMSG_SPACE(sizeof(int) * kShimFds)] = {};
};

// A request's message: one buffer and the descriptors' control data.
struct msghdr requestMessage(struct iovec* iov, FdsControl* ctrl) {
  struct msghdr msg {};
  msg.msg_iov = iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl->buf;
  msg.msg_controllen = sizeof ctrl->buf;
  return msg;
}

// ---- The spawner process: from here to the end of spawnerMain only
// async-signal-safe calls, on the buffers made before the fork.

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
    FdsControl ctrl;
    struct msghdr msg = requestMessage(&iov, &ctrl);
    ssize_t n = ::recvmsg(3, &msg, MSG_CMSG_CLOEXEC);
    if (n == 0) ::_exit(0);  // the service is gone
    if (n < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    int fds[kShimFds];
    int nfds = 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; i++) {
        int fd;
        ::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (nfds < kShimFds) {
          fds[nfds++] = fd;
        } else {
          ::close(fd);
        }
      }
    }
    // A malformed request is dropped; the runner then sees the report pipe
    // close without a report.
    bool ok = nfds == kShimFds && (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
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
        runShim(fds, path, ptrs, ptrs + nargs + 1);
      }
      if (pid < 0) reportStartFailure(fds[4], errno);
    }
    for (int i = 0; i < nfds; i++) ::close(fds[i]);
  }
}

}  // namespace

// ---- The service's end.

Spawner& Spawner::Get() {
  static Spawner* s = new Spawner();  // never destroyed: runs may use it until the process ends
  return *s;
}

Spawner::Spawner() {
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

bool Spawner::Spawn(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const int fds[kShimFds]) {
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
  FdsControl ctrl;
  struct msghdr msg = requestMessage(&iov, &ctrl);
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * kShimFds);
  ::memcpy(CMSG_DATA(c), fds, sizeof(int) * kShimFds);

  std::lock_guard lk(mu_);
  if (!sock_.valid()) return false;
  for (;;) {
    ssize_t n = ::sendmsg(sock_.get(), &msg, MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EMSGSIZE) return false;
    core::Logf("ferncot: git spawner: {}; forking from the service instead", errnoText(errno));
    sock_.reset();
    ::waitpid(pid_, nullptr, WNOHANG);
    return false;
  }
}

}  // namespace mirror
