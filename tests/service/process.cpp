/*
 * Starts the service as a child, collects its output, and talks to it over plain sockets. The
 * constructor forks and leaves a thread running ReadLoop, which cuts the pipe into lines;
 * WaitForLine and Lines read them under the same mutex. Wait reaps the child, keeps its status and
 * joins the reader, so after it the lines are complete; Signal and the destructor rely on that
 * kept status. The rest are helpers for directories, ports and single HTTP requests, with no state
 * in common.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace service_test {

// Everything that allocates is done before the fork: the test may have other threads, and a lock
// one of them holds, the allocator's for instance, would stay locked in the child.
ServiceProcess::ServiceProcess(const std::string& dir,
                               const std::map<std::string, std::string>& env) {
  const char* bin = std::getenv("FERNCOT_BINARY");
  if (!bin) throw std::runtime_error("FERNCOT_BINARY is not set");
  std::vector<std::string> envStrings;
  envStrings.push_back(std::string("PATH=") +
                       (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  envStrings.push_back("HOME=" + dir);
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, since a later push_back could move the
  // strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binPath = bin;
  char* argv[] = {binPath.data(), nullptr};

  int fds[2];
  // Close-on-exec keeps both ends out of other programs the test starts; a stray write end there
  // would hold back the end of file that ReadLoop waits for. The copies made by dup2 lack the flag
  // and survive the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Taken before the fork: if the parent dies before prctl takes effect, no signal comes, but
  // getppid in the child no longer matches.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test process that dies without its destructors (an abort, a
    // sanitizer's report) takes the service with it: a service left behind
    // would hold the test runner's output pipe, and the runner would wait
    // for it until its time-out.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    dup2(fds[1], STDERR_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  // The parent's own write end must go, or the reader would never see end of file.
  close(fds[1]);
  errFd_ = fds[0];
  reader_ = std::thread([this] { ReadLoop(); });
}

ServiceProcess::~ServiceProcess() {
  // A zero timeout still polls once, which reaps a child that has already ended.
  if (!Wait(std::chrono::milliseconds(0))) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // The reader uses errFd_, so it has to be finished before the descriptor is closed.
  if (reader_.joinable()) reader_.join();
  close(errFd_);
}

void ServiceProcess::ReadLoop() {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(errFd_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // A read can end in the middle of a line: "ab\ncd" stores "ab" and keeps "cd" until its
    // newline arrives. A rest without one is stored at end of file.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::lock_guard lk(mu_);
      lines_.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  std::lock_guard lk(mu_);
  if (!buf.empty()) lines_.push_back(buf);
}

// Looks at all lines from the start, so a line logged before the call counts too. It does not
// notice that the service has ended and then waits out the timeout.
bool ServiceProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the kept status.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit status 0 gives 0; death by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ServiceProcess::Signal(int sig) {
  if (!status_) kill(pid_, sig);  // once reaped, the pid may be another's
}

std::vector<std::string> ServiceProcess::Lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so it needs a string of its own.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferncot-svc-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. After the
// close anyone may take it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

HeldPort::HeldPort() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // port_ is set only when every step worked, and ok() goes by that.
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      listen(fd_, 1) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) close(fd_);
}

HttpAnswer HttpCall(int port, const std::string& method, const std::string& path,
                    const std::string& token, const std::string& body,
                    const std::vector<std::string>& headers) {
  HttpAnswer a;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The service logs "listening on" before it binds: a call made on that
  // line may come a moment early, and is refused until the port is bound.
  int fd = -1;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each attempt uses a new socket, as one whose connect failed is not reliably reusable.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    // Saved at once, because close may change errno.
    const int err = errno;
    close(fd);
    if (err != ECONNREFUSED || std::chrono::steady_clock::now() > giveUp) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    "Authorization: Bearer " + token + "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  // Reads until the service closes the connection, which is why the request says "Connection:
  // close".
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  // "HTTP/1.1 201 Created\r\n...\r\n\r\nbody"
  if (reply.size() > 12) a.status = std::atoi(reply.c_str() + 9);
  // The body is whatever follows the first blank line, undecoded; without a blank line it stays
  // empty.
  if (size_t end = reply.find("\r\n\r\n"); end != std::string::npos) a.body = reply.substr(end + 4);
  return a;
}

}  // namespace service_test
