// Webhook benchmark: how soon after a push its commit is on the Gitea
// stand-in, when the push is announced to the service by a webhook, against
// a plain `git fetch` + `git push --mirror` of the same repository started
// at the moment of the push.
//
// The driver serves the source (a bare repository, git's smart HTTP through
// git http-backend) and two Gitea stand-ins (REST plus smart HTTP), one per
// contestant; runs the service binary as a child process with a webhook
// secret and that Gitea as its target; and then, for each push (a new
// commit on main of the source), times both contestants one after the
// other, the service first for even pushes and the reference first for odd
// ones. A time runs from the delivery being sent (service) or the fetch
// being started (reference) to the moment the stand-in's receive-pack that
// stored the commit has ended.
//
//   ferncot_webhook_bench [--pushes N] [--commits N] [--branches N] [--tags N]
//                         [--binary PATH] [--work DIR]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_gitea.h"
#include "support/fake_http.h"
#include "support/git_backend.h"
#include "support/git_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSecret = "bench-webhook-secret";
constexpr const char* kToken = "bench-token";
constexpr const char* kRepo = "repo";  // the mirror's name: bench/repo

struct Options {
  int pushes = 50, commits = 1000, branches = 20, tags = 10;
  std::string binary = FERNCOT_BINARY_PATH;
  std::string work;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string hexHMAC(std::string_view key, std::string_view body) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), d, &n);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; i++) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// One HTTP/1.1 request to 127.0.0.1:port; the answer's status, 0 when none.
int httpCall(int port, const std::string& method, const std::string& path,
             const std::vector<std::string>& headers, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return 0;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  return resp.size() > 12 && resp.rfind("HTTP/1.", 0) == 0 ? std::atoi(resp.c_str() + 9) : 0;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The commit that main of a bare repository names.
std::string mainOf(const std::string& bare) {
  std::ifstream in(bare + "/refs/heads/main");
  std::string sha;
  if (in >> sha && sha.size() == 40) return sha;
  fake::CommandResult r = fake::TryGit(bare, {"rev-parse", "--verify", "-q", "refs/heads/main"});
  return trim(r.out);
}

// The moments a stand-in's receive-pack stored a commit on main.
class Landings {
 public:
  void Landed(std::string sha, Clock::time_point at) {
    std::lock_guard lk(mu_);
    seen_[sha] = at;
    cv_.notify_all();
  }
  std::optional<Clock::time_point> WaitFor(const std::string& sha, Clock::duration timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return seen_.count(sha) > 0; })) return std::nullopt;
    return seen_[sha];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> seen_;
};

// A Gitea stand-in whose git handler notes every push that lands.
struct Target {
  Target(const std::string& root, const char* token) : gitea("bot", token, "mirrors"), root(root) {
    auto inner = fake::GiteaGitHandler(gitea, root);
    gitea.SetGitHandler([this, inner](const fake::FakeRequest& r, fake::FakeResponse& w) {
      inner(r, w);
      if (r.method == "POST" && r.path.ends_with("/git-receive-pack")) {
        const auto at = Clock::now();
        landings.Landed(mainOf(repoPath()), at);
      }
    });
  }
  std::string repoPath() const { return root + "/mirrors/" + kRepo + ".git"; }
  std::string pushURL() const { return gitea.URL() + "/mirrors/" + kRepo + ".git"; }

  fake::FakeGitea gitea;
  std::string root;
  Landings landings;
};

struct Service {
  pid_t pid = -1;
  int port = 0;
};

Service startService(const Options& opt, const std::string& work, const Target& target) {
  Service s;
  s.port = freePort();
  std::vector<std::string> env = {
      "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + work,
      "FERNCOT_ADDR=127.0.0.1:" + std::to_string(s.port),
      "FERNCOT_DB=" + work + "/ferncot.db",
      "FERNCOT_DATA_DIR=" + work + "/data",
      "FERNCOT_AUTH_TOKEN=" + std::string(kToken),
      "FERNCOT_WEBHOOK_SECRET=" + std::string(kSecret),
      "FERNCOT_GITEA_URL=" + target.gitea.URL(),
      "FERNCOT_GITEA_USER=" + target.gitea.user(),
      "FERNCOT_GITEA_TOKEN=" + target.gitea.token(),
      "FERNCOT_GITEA_ORG=" + target.gitea.org(),
  };
  const std::string log = work + "/service.log";
  s.pid = fork();
  if (s.pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 2);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(opt.binary.c_str()), nullptr};
    execve(opt.binary.c_str(), argv, envp.data());
    _exit(127);
  }
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (httpCall(s.port, "GET", "/api/v1/health", {}, "") == 200) return s;
  }
  std::cerr << "the service did not start; see " << log << "\n";
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double rank = p * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(rank);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

int run(const Options& opt) {
  std::unique_ptr<fake::TempDir> tmp;
  std::string work = opt.work;
  if (work.empty()) {
    tmp = std::make_unique<fake::TempDir>();
    work = tmp->path();
  }
  for (const char* d : {"ferncot.db", "ferncot.db-wal", "ferncot.db-shm", "data", "gitea-service",
                        "gitea-reference", "reference.git"}) {
    fs::remove_all(work + "/" + d);
  }
  const std::string bare = work + "/src/bench/" + kRepo + ".git";
  if (!fs::exists(bare + "/HEAD")) {
    fs::create_directories(work + "/src/bench");
    fake::MakeBareRepo(bare, opt.commits, opt.branches, opt.tags);
  }
  // When each request reached the source: the first one after a start is
  // where that contestant's fetch began.
  std::mutex arrivalsMu;
  std::vector<Clock::time_point> arrivals;
  fake::FakeHttpServer source([&](const fake::FakeRequest& r, fake::FakeResponse& w) {
    {
      std::lock_guard lk(arrivalsMu);
      arrivals.push_back(Clock::now());
    }
    fake::ServeGit(work + "/src", r, w);
  });
  auto fetchStart = [&](Clock::time_point t0) {
    std::lock_guard lk(arrivalsMu);
    auto it = std::lower_bound(arrivals.begin(), arrivals.end(), t0);
    return it == arrivals.end() ? 0.0 : ms(*it - t0);
  };
  const std::string sourceURL = source.URL() + "/bench/" + kRepo + ".git";

  Target svcTarget(work + "/gitea-service", "service-token");
  Target refTarget(work + "/gitea-reference", "reference-token");
  refTarget.gitea.AddRepo("mirrors", kRepo);

  // The reference: a mirror clone, fetched and pushed as a plain script would.
  const std::string ref = work + "/reference.git";
  fake::Git("", {"clone", "-q", "--mirror", "--", sourceURL, ref});
  const std::vector<std::string> gitEnv = {
      "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_COUNT=1",
      "GIT_CONFIG_KEY_0=http." + refTarget.pushURL() + ".extraHeader",
      "GIT_CONFIG_VALUE_0=Authorization: Basic " +
          fake::Base64(refTarget.gitea.user() + ":" + refTarget.gitea.token())};
  auto reference = [&] {
    fake::CommandResult f =
        fake::RunCommand({"git", "-C", ref, "fetch", "-q", "--prune", "--prune-tags", "--",
                          sourceURL, "+refs/heads/*:refs/heads/*", "+refs/tags/*:refs/tags/*"},
                         gitEnv);
    fake::CommandResult p = fake::RunCommand(
        {"git", "-C", ref, "push", "-q", "--mirror", "--", refTarget.pushURL()}, gitEnv);
    if (f.status != 0 || p.status != 0) std::cerr << "reference failed: " << f.err << p.err << "\n";
  };

  const auto started = Clock::now();
  Service svc = startService(opt, work, svcTarget);
  const std::string auth = std::string("Authorization: Bearer ") + kToken;
  if (httpCall(svc.port, "POST", "/api/v1/mirrors", {auth, "Content-Type: application/json"},
               R"({"source_url":")" + sourceURL + R"(","interval_seconds":86400})") != 201) {
    std::cerr << "creating the mirror failed\n";
    return 1;
  }

  const std::string webBase = source.URL() + "/bench/" + kRepo;
  int delivery = 0;
  auto deliver = [&] {
    const std::string body = R"({"ref":"refs/heads/main","repository":{"full_name":"bench/repo",)"
                             R"("html_url":")" +
                             webBase + R"(","clone_url":")" + sourceURL + R"("}})";
    const std::vector<std::string> headers = {
        "Content-Type: application/json", "X-GitHub-Event: push",
        "X-GitHub-Delivery: bench-" + std::to_string(++delivery),
        "X-Hub-Signature-256: sha256=" + hexHMAC(kSecret, body)};
    return httpCall(svc.port, "POST", "/api/v1/webhooks/github", headers, body);
  };
  auto push = [&] {
    std::string sha = trim(fake::Git(bare, {"commit-tree", "main^{tree}", "-p", "main", "-m",
                                            "push " + std::to_string(delivery)}));
    fake::Git(bare, {"update-ref", "refs/heads/main", sha});
    return sha;
  };

  // The first sync of both (not timed); then past the scheduler's first
  // poll, so that it has nothing left to do.
  {
    const std::string sha = mainOf(bare);
    if (deliver() != 202 || !svcTarget.landings.WaitFor(sha, 120s)) {
      std::cerr << "the first sync did not reach the stand-in; see " << work << "/service.log\n";
      return 1;
    }
    reference();
    if (!refTarget.landings.WaitFor(sha, 10s)) return 1;
    std::this_thread::sleep_until(started + 17s);
  }

  std::printf("source: %d commits, %d branches, %d tags; %d pushes; load %s\n", opt.commits,
              opt.branches + 1, opt.tags, opt.pushes, loadavg().c_str());
  std::vector<double> service, plain, serviceFetch, plainFetch;
  int failures = 0;
  for (int i = 0; i < opt.pushes; i++) {
    const std::string sha = push();
    auto timeService = [&] {
      const auto t0 = Clock::now();
      const int status = deliver();
      auto at = svcTarget.landings.WaitFor(sha, 60s);
      if (status != 202 || !at) {
        failures++;
        return;
      }
      service.push_back(ms(*at - t0));
      serviceFetch.push_back(fetchStart(t0));
    };
    auto timeReference = [&] {
      const auto t0 = Clock::now();
      reference();
      auto at = refTarget.landings.WaitFor(sha, 10s);
      if (!at) {
        failures++;
        return;
      }
      plain.push_back(ms(*at - t0));
      plainFetch.push_back(fetchStart(t0));
    };
    // Time for the service's run to finish its work after the push (default
    // branch, record) before the next measurement starts.
    const auto settle = [] { std::this_thread::sleep_for(150ms); };
    if (i % 2 == 0) {
      timeService();
      settle();
      timeReference();
    } else {
      timeReference();
      timeService();
    }
    settle();
  }

  kill(svc.pid, SIGTERM);
  int st = 0;
  waitpid(svc.pid, &st, 0);

  if (service.empty() || plain.empty()) {
    std::cerr << "no measurement\n";
    return 1;
  }
  const double sMed = percentile(service, 0.5), pMed = percentile(plain, 0.5);
  const double sP95 = percentile(service, 0.95), pP95 = percentile(plain, 0.95);
  std::printf("%-28s %10s %10s %16s\n", "push to stand-in (ms)", "median", "p95",
              "to fetch (median)");
  std::printf("%-28s %10.1f %10.1f %16.1f\n", "service (webhook)", sMed, sP95,
              percentile(serviceFetch, 0.5));
  std::printf("%-28s %10.1f %10.1f %16.1f\n", "git fetch + push --mirror", pMed, pP95,
              percentile(plainFetch, 0.5));
  std::printf("%-28s %10.2f %10.2f\n", "ratio", sMed / pMed, sP95 / pP95);
  std::printf("load at the end %s; failed measurements: %d\n", loadavg().c_str(), failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--pushes")
      opt.pushes = std::max(1, std::atoi(v.c_str()));
    else if (k == "--commits")
      opt.commits = std::atoi(v.c_str());
    else if (k == "--branches")
      opt.branches = std::atoi(v.c_str());
    else if (k == "--tags")
      opt.tags = std::atoi(v.c_str());
    else if (k == "--binary")
      opt.binary = v;
    else if (k == "--work")
      opt.work = v;
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  return run(opt);
}
