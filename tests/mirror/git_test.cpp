#include "mirror/git.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/base64.h"
#include "core/log.h"
#include "support/fake_http.h"
#include "support/git_fixtures.h"

namespace mirror {
namespace {

using namespace std::chrono_literals;

GitOptions fastOpts() {
  GitOptions o;
  o.streamWait = 200ms;
  return o;
}

bool waitGone(pid_t pid, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (fake::Alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pid_t readPid(const std::string& file, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

std::vector<int> processesWith(const std::string& text) { return fake::ProcessesWith(text); }

TEST(RunGit, ReturnsWholeOutputUntrimmed) {
  auto out = runGitOutput(core::Context::Background(), fastOpts(), {"version"});
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(out->rfind("git version ", 0), 0u);
  EXPECT_EQ(out->back(), '\n');
}

TEST(RunGit, FailureTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      // git's own message, trimmed
      {{"-C", "/nonexistent-ferncot", "status"},
       "git: fatal: cannot change to '/nonexistent-ferncot': No such file or directory"},
      // nothing on standard error: the exit status
      {{"-c", "alias.fail=!exit 3", "fail"}, "git: exit status 3"},
      {{"-c", "alias.noisy=!echo '  spaced out  ' >&2; exit 1", "noisy"}, "git: spaced out"},
  };
  for (const auto& c : cases) {
    auto out = runGitOutput(core::Context::Background(), fastOpts(), c.args);
    ASSERT_FALSE(out.ok()) << c.args.back();
    EXPECT_EQ(out.status().message(), c.want);
  }
}

TEST(RunGit, EndedContextStartsNothing) {
  fake::TempDir dir;
  const std::string marker = dir.Sub("ran");
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  auto st = runGit(ctx, fastOpts(), {"-c", "alias.touch=!touch " + marker, "touch"});
  EXPECT_EQ(st.message(), "git: context canceled");
  EXPECT_EQ(st.code(), core::Code::kCanceled);
  EXPECT_FALSE(std::ifstream(marker).good());
}

TEST(RunGit, ContextEndKillsGitAndWhatItStarted) {
  fake::TempDir dir;
  const std::string pidFile = dir.Sub("pid");
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto st = runGit(ctx, fastOpts(),
                   {"-c", "alias.hang=!echo $$ > " + pidFile + "; exec sleep 30", "hang"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.message(), "git: signal: killed");
  EXPECT_LT(took, 3s);
  pid_t sleeper = readPid(pidFile);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(waitGone(sleeper)) << "the shell git started is still running";
}

// A context that ends while git is being started: whenever it falls, git
// ends with it. (Under ThreadSanitizer vfork is a plain fork, so the shim
// goes on before git has made its process group; an end at that moment
// once found no group to kill and left git to run its course.)
TEST(RunGit, ContextEndingDuringTheStartStillKillsGit) {
  for (auto delay = 0us; delay <= 3000us; delay += 250us) {
    SCOPED_TRACE(delay.count());
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    std::thread canceler([&cancel, delay] {
      std::this_thread::sleep_for(delay);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto st = runGit(ctx, fastOpts(), {"-c", "alias.hang=!exec sleep 30", "hang"});
    auto took = std::chrono::steady_clock::now() - start;
    canceler.join();
    EXPECT_TRUE(st.message() == "git: signal: killed" || st.message() == "git: context canceled")
        << st.message();
    EXPECT_LT(took, 10s);
  }
}

TEST(RunGit, StreamsHeldOpenAfterExitAreWaitedForThenCut) {
  // git exits at once, but a background child keeps its standard output
  // open: the runner waits streamWait, then kills what is left.
  fake::TempDir dir;
  const std::string pidFile = dir.Sub("pid");
  auto start = std::chrono::steady_clock::now();
  auto st =
      runGit(core::Context::Background(), fastOpts(),
             {"-c", "alias.linger=!sh -c 'echo $$ > " + pidFile + "; exec sleep 30' &", "linger"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(st.message(), "git: exec: WaitDelay expired before I/O complete");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  pid_t lingering = readPid(pidFile);
  ASSERT_GT(lingering, 0);
  EXPECT_TRUE(waitGone(lingering));
}

TEST(RunGit, EnvironmentAdditionsOverrideInheritedValues) {
  ASSERT_EQ(setenv("HTTPS_PROXY", "http://inherited.invalid:1", 1), 0);
  ASSERT_EQ(setenv("https_proxy", "http://inherited.invalid:2", 1), 0);
  ASSERT_EQ(setenv("GIT_TERMINAL_PROMPT", "1", 1), 0);
  GitOptions opts = fastOpts();
  opts.httpProxy = "http://proxy.example:3128";
  auto out = runGitOutput(core::Context::Background(), opts, {"-c", "alias.env=!env", "env"},
                          {"EXTRA_ONE=1", "EXTRA_ONE=2"});
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  unsetenv("GIT_TERMINAL_PROMPT");
  ASSERT_TRUE(out.ok()) << out.status().message();
  std::map<std::string, std::vector<std::string>> env;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], V{"0"});
  EXPECT_EQ(env["GIT_LFS_SKIP_SMUDGE"], V{"1"});
  EXPECT_EQ(env["GIT_HTTP_VERSION"], V{"HTTP/1.1"});
  EXPECT_EQ(env["GIT_ALLOW_PROTOCOL"], V{"file:http:https"});
  EXPECT_EQ(env["HTTPS_PROXY"], V{"http://proxy.example:3128"});
  EXPECT_EQ(env["HTTP_PROXY"], V{"http://proxy.example:3128"});
  EXPECT_EQ(env["https_proxy"], V{"http://proxy.example:3128"});
  EXPECT_EQ(env["http_proxy"], V{"http://proxy.example:3128"});
  EXPECT_EQ(env["EXTRA_ONE"], V{"2"});
}

TEST(RunGit, NoProxyVariablesWithoutAProxy) {
  auto out = runGitOutput(core::Context::Background(), fastOpts(), {"-c", "alias.env=!env", "env"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->find("HTTPS_PROXY="), std::string::npos);
}

TEST(RunGit, TransportsThatRunCommandsAreRefused) {
  fake::TempDir dir;
  fake::Git("", {"init", "-q", "--bare", dir.Sub("r.git")});
  const std::string marker = dir.Sub("pwned");
  auto st = runGit(core::Context::Background(), fastOpts(),
                   {"-C", dir.Sub("r.git"), "fetch", "ext::sh -c touch% " + marker});
  EXPECT_EQ(st.message(), "git: fatal: transport 'ext' not allowed");
  EXPECT_FALSE(std::ifstream(marker).good());
}

TEST(RunGit, AuthHeaderReachesOnlyTheServerNeverTheCommandLine) {
  const std::string token = "tok-" + std::to_string(getpid()) + "-s3cr3t";
  std::atomic<bool> leaked{false};
  fake::FakeHttpServer server([&](const fake::FakeRequest&, fake::FakeResponse& w) {
    if (!processesWith(token).empty()) leaked = true;
    w.status = 404;
  });
  const std::string url = server.URL() + "/o/r.git";
  fake::TempDir dir;
  fake::Git("", {"init", "-q", "--bare", dir.Sub("r.git")});
  auto st =
      runGit(core::Context::Background(), fastOpts(), {"-C", dir.Sub("r.git"), "fetch", "--", url},
             authHeaderEnv(url, "x-access-token", token));
  EXPECT_FALSE(st.ok());
  auto reqs = server.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Header("Authorization"),
            "Basic " + core::EncodeBase64("x-access-token:" + token));
  EXPECT_FALSE(leaked) << "the token was visible in a process's arguments";
}

TEST(RunGit, GitDiesWithAServiceKilledMidFetch) {
  // A hanging source: the fetch stays in flight until the service dies.
  std::atomic<int> seen{0};
  fake::FakeHttpServer server([&](const fake::FakeRequest&, fake::FakeResponse&) {
    seen++;
    server.WaitForStop(60s);
  });
  fake::TempDir dir;
  const std::string repo = dir.Sub("r.git");
  fake::Git("", {"init", "-q", "--bare", repo});
  const std::string url = server.URL() + "/marker-" + std::to_string(getpid()) + "/r.git";

  pid_t service = fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    auto st = runGit(core::Context::Background(), fastOpts(), {"-C", repo, "fetch", "--", url});
    _exit(st.ok() ? 0 : 1);
  }
  auto end = std::chrono::steady_clock::now() + 5s;
  while (seen == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_GT(seen.load(), 0) << "git never reached the source";
  ASSERT_FALSE(processesWith(url).empty());
  kill(service, SIGKILL);
  int st;
  waitpid(service, &st, 0);

  end = std::chrono::steady_clock::now() + 3s;
  while (!processesWith(url).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(processesWith(url).empty()) << "git outlived the service";

  // The next service's fetch into the same repository goes through.
  fake::SourceRepo src(dir.Sub("src"));
  auto next = runGit(core::Context::Background(), fastOpts(),
                     {"-C", repo, "fetch", "--", src.path(), "+refs/heads/*:refs/heads/*"});
  EXPECT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(fake::Refs(repo), fake::Refs(src.path()));
}

TEST(RunGit, WorksOnWhenTheSpawnerIsGone) {
  startGitSpawner();
  // The spawner is this process's child running this process's image.
  auto cmdline = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  pid_t spawner = 0;
  for (int pid : fake::ProcessesWith(cmdline(getpid()))) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    int ppid = 0;
    if (sscanf(line.c_str() + line.rfind(')') + 2, "%*c %d", &ppid) == 1 && ppid == getpid()) {
      spawner = pid;
    }
  }
  ASSERT_GT(spawner, 0);
  kill(spawner, SIGKILL);
  ASSERT_TRUE(waitGone(spawner));

  std::vector<std::string> lines;
  core::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  auto first = runGitOutput(core::Context::Background(), fastOpts(), {"version"});
  auto second = runGitOutput(core::Context::Background(), fastOpts(), {"version"});
  core::SetLogSink(nullptr);
  EXPECT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE(second.ok()) << second.status().message();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ferncot: git spawner: "), std::string::npos) << lines[0];
}

TEST(TransientGitError, RecognisesNetworkFailuresOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"git: error: RPC failed; curl 56 Recv failure: Connection reset by peer", true},
      {"git: fatal: unable to access 'x': Failed to connect to h port 443", true},
      {"git: fatal: unable to access 'x': Could not resolve host: h", true},
      {"git: fatal: early EOF", true},
      {"git: The requested URL returned error: 502 Bad Gateway", true},
      {"git: Operation timed out after 300000 milliseconds", true},
      {"git: fatal: repository 'x' not found", false},
      {"git: fatal: Authentication failed for 'x'", false},
      {"git: rpc failed", false},  // case matters
  };
  for (auto [text, want] : cases) EXPECT_EQ(transientGitError(text), want) << text;
}

}  // namespace
}  // namespace mirror
