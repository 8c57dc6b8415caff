// Sync benchmark: the engine against a plain shell script doing the same
// git commands and Gitea calls, on the same data, with the same number of
// mirrors in flight.
//
// The driver makes the source repositories (fast-import), serves two Gitea
// stand-ins (REST plus git's smart HTTP through git http-backend), one per
// contestant, and then times the first runs and the unchanged re-runs of
// both, in rounds on fresh targets (the script goes first in
// every other round); the medians are the figures. The engine runs in a
// child process of its own ("engine" mode), so its peak RSS is its own and
// not the driver's.
//
//   ferncot_sync_bench [--repos N] [--commits N] [--branches N] [--tags N]
//                      [--parallel N] [--rounds N] [--work DIR]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "gitea/client.h"
#include "mirror/engine.h"
#include "store/store.h"
#include "support/fake_gitea.h"
#include "support/git_backend.h"
#include "support/git_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// branches does not count main, which is why the driver prints branches + 1.
struct Options {
  int repos = 50, commits = 300, branches = 20, tags = 10, parallel = 4, rounds = 3;
  std::string work;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads "name path" pairs split at white space, so neither part may contain a blank. The driver
// and the engine child both read the list through this function.
std::vector<std::pair<std::string, std::string>> readList(const std::string& file) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(file);
  std::string name, src;
  while (in >> name >> src) out.emplace_back(name, src);
  return out;
}

// VmHWM is the kernel's high-water mark of resident memory. The number starts after the six
// characters of the label, and atol skips the padding. Gives -1 when the line is not found.
long peakRSSkB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// ---- Engine mode: a child process that runs the engine and nothing else.
// argv: engine DB DATA GITEA_URL USER TOKEN ORG PARALLEL LIST
int engineMain(char** argv) {
  // The positions match the list that runRound passes to spawnEngine. main enters here only with
  // at least ten arguments, so argv[9] exists.
  const std::string db = argv[2], data = argv[3], url = argv[4], user = argv[5], token = argv[6],
                    org = argv[7], list = argv[9];
  const int parallel = std::atoi(argv[8]);
  auto opened = store::Store::Open(db);
  if (!opened.ok()) {
    std::cerr << opened.status().message() << "\n";
    return 1;
  }
  // The engine gets plain pointers to the store and the client. Both are declared before it and so
  // are destroyed after it.
  std::unique_ptr<store::Store> st = std::move(opened).value();
  gitea::Client g(url, user, token, org);
  mirror::EngineOptions o;
  o.store = st.get();
  o.dataDir = data;
  o.gitea = &g;
  mirror::Engine engine(o);

  std::vector<int64_t> ids;
  // Creating the records happens before the first "go" is read, so it stays out of the timed
  // phases.
  for (const auto& [name, src] : readList(list)) {
    store::Mirror m;
    m.SourceURL = src;
    m.Owner = "bench";
    m.Repo = m.Name = name;
    m.IntervalSeconds = 3600;
    m.Enabled = true;
    m.LocalPath = engine.LocalPath(m.Owner, m.Repo);
    if (auto s = st->CreateMirror(m); !s) {
      std::cerr << s.message() << "\n";
      return 1;
    }
    ids.push_back(m.ID);
  }

  // Syncs every mirror once with at most `parallel` in flight, and times it from before the first
  // thread starts until the last is joined.
  auto phase = [&] {
    std::atomic<size_t> next{0};
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int w = 0; w < parallel; w++) {
      pool.emplace_back([&] {
        // The atomic increment hands each index to one thread only. With 50 mirrors, a thread that
        // draws 50 or more stops, so a slow mirror holds up just the thread that has it.
        for (size_t i; (i = next++) < ids.size();) {
          // Loaded anew in each phase, so the re-run starts from the record as stored after the
          // first run.
          auto m = st->GetMirror(ids[i]);
          if (m.ok()) engine.Sync(core::Context::Background(), *m);
        }
      });
    }
    for (auto& t : pool) t.join();
    return seconds(Clock::now() - t0);
  };
  // Judges a phase by the stored records: a mirror fails if it cannot be loaded or has a
  // LastError. Details go to stderr because stdout carries the reports that the driver parses.
  auto failures = [&] {
    int n = 0;
    for (int64_t id : ids) {
      auto m = st->GetMirror(id);
      if (!m.ok() || !m->LastError.empty()) {
        n++;
        if (m.ok()) std::cerr << "mirror " << m->Name << ": " << m->LastError << "\n";
      }
    }
    return n;
  };

  // Each phase waits for a line from the driver, which can thus let the script run in between
  // without both competing for the machine. End of input ends the child with status 1.
  std::string go;
  if (!std::getline(std::cin, go)) return 1;
  double first = phase();
  // endl matters here: stdout is a pipe, and an unflushed report would leave the driver blocked in
  // readLine while this process waits for the next line.
  std::cout << "first " << first << " " << failures() << std::endl;
  if (!std::getline(std::cin, go)) return 1;
  double rerun = phase();
  std::cout << "rerun " << rerun << " " << failures() << std::endl;
  std::cout << "rss " << peakRSSkB() << std::endl;
  return 0;
}

// ---- Driver.

struct Child {
  pid_t pid = -1;
  FILE* in = nullptr;   // the child's standard input
  FILE* out = nullptr;  // the child's standard output
};

// Starts this same program again with both standard streams on pipes. args[0] is only the program
// name; "engine" in args[1] makes main choose engineMain.
Child spawnEngine(const std::vector<std::string>& args) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    // Once duplicated, the originals must go: a write end of its own input left open in the child
    // would keep it from ever seeing end of file.
    close(toChild[0]);
    close(toChild[1]);
    close(fromChild[0]);
    close(fromChild[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    // Reached only if execv fails. _exit skips the stdio cleanup, which could write out buffers
    // copied from the parent a second time.
    _exit(127);
  }
  // With the parent's copy of this write end closed, a child that dies gives end of file instead
  // of a read that blocks forever.
  close(toChild[0]);
  close(fromChild[1]);
  return {pid, fdopen(toChild[1], "w"), fdopen(fromChild[0], "r")};
}

// Returns an empty string at end of file. sscanf then assigns nothing, and the caller's preset
// values remain.
std::string readLine(FILE* f) {
  char buf[256];
  if (fgets(buf, sizeof buf, f) == nullptr) return "";
  return buf;
}

// Times the whole bash process, its start included. A failing script is only reported here; its
// effect on the figures comes through the comparison of the targets in runRound.
double runScript(const std::string& list, int parallel, const std::string& data,
                 const fake::FakeGitea& g) {
  const std::string script = std::string(FERNCOT_BENCH_DIR) + "/mirror_all.sh";
  auto t0 = Clock::now();
  fake::CommandResult r =
      fake::RunCommand({"bash", script, list, std::to_string(parallel)},
                       {"DATA=" + data, "GITEA=" + g.URL(), "GITEA_USER=" + g.user(),
                        "GITEA_TOKEN=" + g.token(), "GITEA_ORG=" + g.org()});
  double t = seconds(Clock::now() - t0);
  if (r.status != 0) std::cerr << "script failed (" << r.status << "): " << r.err << "\n";
  return t;
}

// Counts the mirrors whose refs under root differ from those of their source repository.
int mismatches(const std::vector<std::pair<std::string, std::string>>& list,
               const std::string& root) {
  int n = 0;
  for (const auto& [name, src] : list) {
    if (fake::Refs(root + "/" + name + ".git") != fake::Refs(src)) n++;
  }
  return n;
}

// The prefix e stands for the engine and s for the script. eFail adds up both engine phases, while
// bad covers the targets of both contestants.
struct Round {
  double eFirst = 0, eRerun = 0, sFirst = 0, sRerun = 0;
  int eFail = 0, bad = 0;
  long rss = -1;
};

// One round on fresh targets: first runs and unchanged re-runs of both, the
// script going first in odd rounds.
Round runRound(const Options& opt, const std::string& work, const std::string& list,
               const std::vector<std::pair<std::string, std::string>>& sources, int round) {
  // The source repositories are kept; only what the contestants wrote goes. The -wal and -shm
  // files belong to the database and must go with it, or SQLite would find them beside a new file.
  for (const char* d : {"ferncot.db", "ferncot.db-wal", "ferncot.db-shm", "data-engine",
                        "data-script", "gitea-engine", "gitea-script"}) {
    fs::remove_all(work + "/" + d);
  }
  fake::FakeGitea engineGitea("bot", "engine-token", "mirrors");
  fake::FakeGitea scriptGitea("bot", "script-token", "mirrors");
  engineGitea.SetGitHandler(fake::GiteaGitHandler(engineGitea, work + "/gitea-engine"));
  scriptGitea.SetGitHandler(fake::GiteaGitHandler(scriptGitea, work + "/gitea-script"));

  Child engine =
      spawnEngine({"ferncot_sync_bench", "engine", work + "/ferncot.db", work + "/data-engine",
                   engineGitea.URL(), engineGitea.user(), engineGitea.token(), engineGitea.org(),
                   std::to_string(opt.parallel), list});
  Round r;
  int f1 = -1, f2 = -1;
  // Releases the child for one phase and blocks until its report arrives. If none comes, the
  // failure count keeps its -1.
  auto enginePhase = [&](const char* fmt, double* t, int* fails) {
    std::fputs("go\n", engine.in);
    std::fflush(engine.in);
    std::sscanf(readLine(engine.out).c_str(), fmt, t, fails);
  };
  auto scriptPhase = [&](double* t) {
    *t = runScript(list, opt.parallel, work + "/data-script", scriptGitea);
  };
  // round counts from 0 here, so the rounds printed as 1 and 3 start with the engine. In either
  // order both first runs precede both re-runs.
  if (round % 2 == 0) {
    enginePhase("first %lf %d", &r.eFirst, &f1);
    scriptPhase(&r.sFirst);
    enginePhase("rerun %lf %d", &r.eRerun, &f2);
    scriptPhase(&r.sRerun);
  } else {
    scriptPhase(&r.sFirst);
    enginePhase("first %lf %d", &r.eFirst, &f1);
    scriptPhase(&r.sRerun);
    enginePhase("rerun %lf %d", &r.eRerun, &f2);
  }
  // The child sends this line unasked after its second report.
  std::sscanf(readLine(engine.out).c_str(), "rss %ld", &r.rss);
  std::fclose(engine.in);
  std::fclose(engine.out);
  int st = 0;
  waitpid(engine.pid, &st, 0);
  // A missing report counts as one failure: f1 = 0 and f2 = -1 give 1.
  r.eFail = (f1 < 0 ? 1 : f1) + (f2 < 0 ? 1 : f2);
  // The child has exited by now, so its targets no longer change. "mirrors" is the organisation
  // both servers were created with.
  r.bad = mismatches(sources, work + "/gitea-engine/mirrors") +
          mismatches(sources, work + "/gitea-script/mirrors");
  for (const auto* g : {&engineGitea, &scriptGitea}) {
    for (const auto& [name, src] : sources) {
      auto repo = g->Repo(g->org(), name);
      // Equal refs do not show which branch is the default, so that is checked apart. One target
      // can therefore add two to bad.
      if (!repo || repo->defaultBranch != "main") r.bad++;
    }
  }
  return r;
}

// Takes a copy because sorting reorders it. 3, 1, 2 gives 2, and an even count gives the mean of
// the middle two. The list must not be empty, which main ensures by raising --rounds to at least
// 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int driverMain(const Options& opt) {
  // Stays null when --work names a directory. Declared at this level so that the temporary
  // directory's owner lives through all rounds.
  std::unique_ptr<fake::TempDir> tmp;
  std::string work = opt.work;
  if (work.empty()) {
    tmp = std::make_unique<fake::TempDir>();
    work = tmp->path();
  }
  fs::create_directories(work + "/src");
  const std::string list = work + "/sources.txt";
  {
    auto t0 = Clock::now();
    std::ofstream out(list);
    for (int i = 1; i <= opt.repos; i++) {
      const std::string name = "r" + std::to_string(i);
      const std::string path = work + "/src/" + name + ".git";
      // A repository left in the --work directory by an earlier run is reused as it is, even if
      // other commit, branch or tag counts are asked for now.
      if (!fs::exists(path + "/HEAD"))
        fake::MakeBareRepo(path, opt.commits, opt.branches, opt.tags);
      out << name << " " << path << "\n";
    }
    std::fprintf(stderr, "sources ready in %.2f s\n", seconds(Clock::now() - t0));
  }
  // The block above has closed the list by now, so all of it is on disk for this read, the script
  // and the engine child.
  const auto sources = readList(list);

  std::printf("mirrors %d (commits %d, branches %d, tags %d), %d at once, %d rounds\n", opt.repos,
              opt.commits, opt.branches + 1, opt.tags, opt.parallel, opt.rounds);
  std::printf("%-6s %10s %10s %7s %10s %10s %7s %9s\n", "round", "first E", "first S", "ratio",
              "rerun E", "rerun S", "ratio", "RSS kB");
  std::vector<double> eF, sF, eR, sR;
  long rss = 0;
  int failures = 0;
  for (int i = 0; i < opt.rounds; i++) {
    Round r = runRound(opt, work, list, sources, i);
    std::printf("%-6d %10.2f %10.2f %7.3f %10.2f %10.2f %7.3f %9ld\n", i + 1, r.eFirst, r.sFirst,
                r.eFirst / r.sFirst, r.eRerun, r.sRerun, r.eRerun / r.sRerun, r.rss);
    std::fflush(stdout);
    eF.push_back(r.eFirst);
    sF.push_back(r.sFirst);
    eR.push_back(r.eRerun);
    sR.push_back(r.sRerun);
    rss = std::max(rss, r.rss);
    failures += r.eFail + r.bad;
  }
  // The ratios are taken between the medians, not as medians of the per-round ratios, and the
  // memory figure is the largest of all rounds.
  std::printf("%-6s %10.2f %10.2f %7.3f %10.2f %10.2f %7.3f %9ld\n", "median", median(eF),
              median(sF), median(eF) / median(sF), median(eR), median(sR), median(eR) / median(sR),
              rss);
  std::printf("failed runs or targets differing from their sources: %d\n", failures);
  // Timings do not affect the exit status; a failed engine run or a wrong target does.
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 10 && std::string(argv[1]) == "engine") return engineMain(argv);
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--repos")
      opt.repos = std::atoi(v.c_str());
    else if (k == "--commits")
      opt.commits = std::atoi(v.c_str());
    else if (k == "--branches")
      opt.branches = std::atoi(v.c_str());
    else if (k == "--tags")
      opt.tags = std::atoi(v.c_str());
    else if (k == "--parallel")
      opt.parallel = std::atoi(v.c_str());
    else if (k == "--work")
      opt.work = v;
    else if (k == "--rounds")
      opt.rounds = std::max(1, std::atoi(v.c_str()));
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  // If the engine child has died, writing "go" to its pipe then fails with an error instead of
  // killing the driver, and the round is counted as failed.
  signal(SIGPIPE, SIG_IGN);
  return driverMain(opt);
}
