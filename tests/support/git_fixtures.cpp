/*
 * Runs git and other commands for tests, builds repositories with them and inspects processes
 * through /proc. RunCommand is the base: it spawns a child, feeds its input and collects both
 * outputs. TryGit adds a fixed identity to it, and Git also turns a failed exit into a test
 * failure. SourceRepo, MakeBareRepo and Refs are built on these, while Alive and ProcessesWith
 * read /proc directly.
 */
#include "support/git_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <unordered_map>

namespace fs = std::filesystem;

extern char** environ;

namespace fake {
namespace {

// Lets commits work on a machine without a configured git user, ignores the system-wide git config
// and makes git fail instead of asking for a password.
const std::vector<std::string> kIdentity = {
    "GIT_AUTHOR_NAME=Fixture",    "GIT_AUTHOR_EMAIL=fixture@example.com",
    "GIT_COMMITTER_NAME=Fixture", "GIT_COMMITTER_EMAIL=fixture@example.com",
    "GIT_CONFIG_NOSYSTEM=1",      "GIT_TERMINAL_PROMPT=0",
};

// Each name is kept once, with its last value. Since extra is appended after the inherited
// entries, it overrides them: an inherited "A=1" with an extra "A=2" yields just "A=2".
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char** e = environ; e && *e; e++) all.emplace_back(*e);
  all.insert(all.end(), extra.begin(), extra.end());
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < all.size(); i++) last[all[i].substr(0, all[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); i++) {
    if (last[all[i].substr(0, all[i].find('='))] == i) out.push_back(all[i]);
  }
  return out;
}

// An empty dir leaves out "-C", for commands such as init whose directory may not exist yet.
std::vector<std::string> gitArgv(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  if (!dir.empty()) {
    argv.push_back("-C");
    argv.push_back(dir);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string describe(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

// Returns once the child has closed both outputs and ended. A process the child leaves behind with
// those outputs open delays the return.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::string_view input) {
  CommandResult res;
  int in[2], out[2], err[2];
  // Close-on-exec keeps children spawned by other threads at the same time from inheriting these
  // pipes, which would hold back end of file. The dup2 copies made for this child do not carry the
  // flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    res.err = "pipe failed";
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> envs = mergedEnv(env);
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The pointer arrays refer into envs and argStore, which must stay unchanged until the spawn
  // returns. Both arrays end with a null pointer.
  std::vector<std::string> argStore = argv;
  for (auto& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends, or its own copies of the write ends would keep the
  // reads below from reaching end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    res.err = std::string("spawn failed: ") + strerror(rc);
    return res;
  }
  int inFd = in[1];
  // Without input the pipe is closed at once, so a child that reads standard input sees its end.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of a large input could deadlock: the child may be stuck writing output that
    // nobody reads until the write returns.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  size_t written = 0;
  int outFd = out[0], errFd = err[0];
  while (outFd >= 0 || errFd >= 0) {
    // Only open descriptors are polled. The loop runs until both outputs are closed, whether or
    // not the input was fully taken.
    pollfd p[3];
    int n = 0;
    if (outFd >= 0) p[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) p[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) p[n++] = {inFd, POLLOUT, 0};
    if (poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; i++) {
      // Any event counts, not just POLLIN or POLLOUT, so that a hang-up or error also leads to the
      // read or write that notices it.
      if (p[i].revents == 0) continue;
      if (p[i].fd == inFd) {
        ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // After a lasting write error the remaining input is dropped by marking it as written;
        // output is still collected.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(p[i].fd, buf, sizeof buf);
      if (r > 0) {
        (p[i].fd == outFd ? res.out : res.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(p[i].fd);
        (p[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  // The child closed its outputs before taking all its input.
  if (inFd >= 0) close(inFd);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as in a shell: signal 9 gives 137.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

CommandResult TryGit(const std::string& dir, const std::vector<std::string>& args) {
  return RunCommand(gitArgv(dir, args), kIdentity);
}

// The failure is recorded without stopping the test, and the output is returned as it came,
// including its final newline.
std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  CommandResult r = TryGit(dir, args);
  if (r.status != 0) {
    ADD_FAILURE() << describe(gitArgv(dir, args)) << ": exit " << r.status << ": " << r.err;
  }
  return r.out;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ferncot-test-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real name. An empty TMPDIR counts as
  // unset.
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw for a file that cannot be removed, which matters in a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

// The first commit gives the branch something to point at; until then HEAD does not resolve, and
// Branch and Tag would fail.
SourceRepo::SourceRepo(std::string path, std::string_view branch) : path_(std::move(path)) {
  Git("", {"init", "-q", "-b", std::string(branch), path_});
  Commit("first");
}

// Commits to the branch checked out and returns the full commit id. --allow-empty is needed
// because no files are ever added.
std::string SourceRepo::Commit(std::string_view message) {
  Git(path_, {"commit", "-q", "--allow-empty", "-m", std::string(message)});
  std::string id = Git(path_, {"rev-parse", "HEAD"});
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

void SourceRepo::Branch(std::string_view name) { Git(path_, {"branch", std::string(name)}); }
void SourceRepo::Checkout(std::string_view name) {
  Git(path_, {"checkout", "-q", std::string(name)});
}
void SourceRepo::DeleteBranch(std::string_view name) {
  // -D also deletes a branch whose commits are not merged. Git refuses the branch that is checked
  // out, so switch away first.
  Git(path_, {"branch", "-q", "-D", std::string(name)});
}
void SourceRepo::Tag(std::string_view name) {
  // Makes an annotated tag, so the ref holds the id of a tag object, not that of the commit.
  Git(path_, {"tag", "-a", "-m", std::string(name), std::string(name)});
}
void SourceRepo::DeleteTag(std::string_view name) { Git(path_, {"tag", "-d", std::string(name)}); }

// Writes the whole history as one fast-import stream, which avoids a git process per commit.
// Names, contents and times depend only on the arguments, so the ids repeat from run to run.
void MakeBareRepo(const std::string& path, int commits, int branches, int tags) {
  Git("", {"init", "-q", "--bare", path});
  std::ostringstream s;
  const int64_t t0 = 1700000000;
  // The count covers d alone; the newline after it is a separator that fast-import allows.
  auto data = [&](const std::string& d) { s << "data " << d.size() << "\n" << d << "\n"; };
  for (int i = 1; i <= commits; i++) {
    s << "commit refs/heads/main\nmark :" << i << "\n";
    s << "committer Fixture <fixture@example.com> " << (t0 + i * 60) << " +0000\n";
    data("commit " + std::to_string(i));
    if (i > 1) s << "from :" << (i - 1) << "\n";
    std::string content;
    for (int l = 0; l < 20; l++)
      content += "file " + std::to_string(i % 40) + " line " + std::to_string(l) + " rev " +
                 std::to_string(i) + "\n";
    // Files are reused in turn: commit 41 rewrites src/f1.txt, first written by commit 1, so the
    // tree stops growing at 40 files.
    s << "M 644 inline src/f" << (i % 40) << ".txt\n";
    data(content);
  }
  for (int b = 1; b <= branches && commits > 0; b++) {
    // Spreads the branches over the history, always within 1 to commits: with 10 commits and 4
    // branches they start at commits 3, 5, 7 and 9.
    int at = 1 + (b * commits) / (branches + 1);
    s << "reset refs/heads/branch-" << b << "\nfrom :" << at << "\n\n";
  }
  for (int t = 1; t <= tags && commits > 0; t++) {
    // Same spacing as for branches: one tag over 10 commits lands on commit 6 and takes that
    // commit's time.
    int at = 1 + (t * commits) / (tags + 1);
    s << "tag v" << t << "\nfrom :" << at << "\n";
    s << "tagger Fixture <fixture@example.com> " << (t0 + at * 60) << " +0000\n";
    data("release " + std::to_string(t));
  }
  CommandResult r = RunCommand(gitArgv(path, {"fast-import", "--quiet"}), kIdentity, s.str());
  if (r.status != 0) ADD_FAILURE() << "fast-import: " << r.err;
  // The default branch of init depends on configuration, so HEAD is pointed at main explicitly.
  // With zero commits main does not exist yet.
  Git(path, {"symbolic-ref", "HEAD", "refs/heads/main"});
}

std::map<std::string, std::string> Refs(const std::string& path) {
  std::map<std::string, std::string> refs;
  std::istringstream lines(
      Git(path, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads", "refs/tags"}));
  for (std::string line; std::getline(lines, line);) {
    // Ref names cannot contain a space, so the first one ends the name.
    size_t sp = line.find(' ');
    if (sp != std::string::npos) refs[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return refs;
}

namespace {

// The whole of a small /proc file, or empty; no exceptions.
std::string readProcFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  // Files in /proc report no useful size, so this reads until nothing more comes. An error, as
  // when the process ends meanwhile, also stops it and keeps what was read.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace

bool Alive(int pid) {
  // Any thread that has not ended keeps the process, and the descriptors its
  // threads share, alive: the leader of a multi-threaded process (such as a
  // child under ThreadSanitizer, whose runtime starts a thread of its own)
  // is a zombie as soon as it ends, while its other threads may still run.
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string stat = readProcFile(it->path().string() + "/stat");
    // The command name is in parentheses and may itself contain spaces or ")", so the state is
    // found from the last one: in "42 (a) b) S 1" it is the "S" two places further.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    char state = stat[close + 2];
    if (state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Arguments in cmdline are separated by NUL bytes, so text has to lie within one argument; "git
// init" does not match the two words. The calling process is listed too if its own command line
// matches.
std::vector<int> ProcessesWith(std::string_view text) {
  std::vector<int> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int pid = std::atoi(name.c_str());
    // Entries that are not processes, such as "self", turn into 0 and are skipped.
    if (pid <= 0) continue;
    std::string cmd = readProcFile("/proc/" + name + "/cmdline");
    if (cmd.find(text) != std::string::npos && Alive(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace fake
