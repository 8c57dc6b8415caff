// Git fixtures for tests: running git, making source repositories with
// commits, branches and tags, and reading a repository's references.
//
// Everything here runs the real `git` from PATH with a fixed identity, so
// commits need no configuration of the machine. Failures of git are test
// failures (ADD_FAILURE) and return what git printed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fake {

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] from PATH with argv, the process's environment plus env
// ("NAME=value", later entries win), and input on standard input.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {}, std::string_view input = "");

// git with args (in dir unless empty); a non-zero exit is a test failure.
std::string Git(const std::string& dir, const std::vector<std::string>& args);
// The same, but failures are returned, not reported.
CommandResult TryGit(const std::string& dir, const std::vector<std::string>& args);

// A fresh temporary directory, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Sub(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A working repository that serves as a mirror's source.
class SourceRepo {
 public:
  // git init at path with this initial branch, and one first commit.
  explicit SourceRepo(std::string path, std::string_view branch = "main");

  const std::string& path() const { return path_; }

  // An empty commit on the checked-out branch; returns its id.
  std::string Commit(std::string_view message = "change");
  void Branch(std::string_view name);  // at HEAD
  void Checkout(std::string_view name);
  void DeleteBranch(std::string_view name);
  void Tag(std::string_view name);  // annotated, at HEAD
  void DeleteTag(std::string_view name);

 private:
  std::string path_;
};

// A bare repository at path with `commits` commits on "main", `branches`
// further branches ("branch-1", ...) and `tags` annotated tags ("v1", ...)
// spread over the history; written with one fast-import, so large
// histories cost little.
void MakeBareRepo(const std::string& path, int commits, int branches, int tags);

// Branches and tags of the repository at path: full ref name -> object id.
std::map<std::string, std::string> Refs(const std::string& path);

// Processes (zombies left out) whose command line contains text, from
// /proc; processes that vanish while being looked at are skipped.
std::vector<int> ProcessesWith(std::string_view text);
// Whether pid names a process that has not exited.
bool Alive(int pid);

}  // namespace fake
