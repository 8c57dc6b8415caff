// Release benchmark: a 1 GiB release asset moved by a real sync run's
// release step, against curl doing the same transfer, on the same
// stand-ins, in one run.
//
//   stream    a sync run in streaming mode (download route into upload
//             route, through the engine)  against  curl ... | curl -T - ...
//   download  a sync run in download mode (keep-local)  against  curl -o
//
// The driver serves the fake GitHub (API, storage host behind the download
// redirect, uploads host that digests what it receives and keeps none of
// it, git's smart HTTP for the fork) with one generated asset in the
// source's newest release. Each transfer of the service runs in a child
// process of its own, which builds an engine on a fresh database and data
// directory and makes three runs of one mirror:
//   1. without release backup: the bare repository and the fork come into
//      being (not timed);
//   2. without release backup again: the cost of a run that transfers
//      nothing (fetch, fork push, record);
//   3. with release backup: the same plus the release step.
// The release step's figure is run 3 minus run 2; the child's peak RSS
// growth is measured over run 3. Rounds alternate which contestant goes
// first; every upload is checked (declared and received length, digest)
// and every downloaded file's size; the medians are the figures.
//
//   ferncot_releases_bench [--size MiB] [--rounds N] [--dir DIR]
//
// DIR (default $TMPDIR or /tmp) holds the children's data directories and
// curl's downloads. The token reaches the children through the environment
// and curl through a header file, never a command line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../common/measure.h"
#include "core/context.h"
#include "github/client.h"
#include "mirror/engine.h"
#include "store/store.h"
#include "support/fake_bytes.h"
#include "support/fake_github.h"
#include "support/git_backend.h"
#include "support/git_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::median;
using bench::seconds;
using bench::statusKB;
using Options = bench::TransferOptions;
namespace fs = std::filesystem;

constexpr const char* kTokenVar = "FERNCOT_BENCH_TOKEN";
constexpr const char* kForkOwner = "forker";

// ---- Child: three runs of one mirror, then
// "ok <run 3 seconds> <run 2 seconds> <rss growth kB over run 3>".
// argv: run MODE API UPLOADS GIT SOURCE DIR
int childMain(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "bad child arguments\n";
    return 2;
  }
  const std::string mode = argv[2];
  const char* token = std::getenv(kTokenVar);
  const std::string dir = argv[7];
  auto db = store::Store::Open(dir + "/ferncot.db");
  if (!db.ok()) {
    std::cerr << db.status().message() << "\n";
    return 1;
  }
  auto gh = github::Client::New(argv[3], token ? token : "");
  gh->SetUploadsURL(argv[4]);

  mirror::EngineOptions o;
  o.store = db->get();
  o.dataDir = dir + "/data";
  o.github = gh.get();
  o.githubToken = token ? token : "";
  o.forkOwner = kForkOwner;
  o.keepLocal = mode == "download";
  o.githubGitURL = argv[5];
  mirror::Engine e(o);

  store::Mirror m;
  m.SourceURL = argv[6];
  m.Host = "github.com";
  m.Owner = "up";
  m.Repo = "tool";
  m.Name = "tool";
  m.IntervalSeconds = 3600;
  m.Enabled = true;
  m.LocalPath = e.LocalPath(m.Owner, m.Repo);
  if (auto s = (*db)->CreateMirror(m); !s) {
    std::cerr << s.message() << "\n";
    return 1;
  }
  const core::Context ctx = core::Context::Background();
  auto run = [&](bool releases) {
    auto got = (*db)->GetMirror(m.ID);
    if (!got.ok()) {
      std::cerr << got.status().message() << "\n";
      std::exit(1);
    }
    got->ReleasesBackup = releases;
    auto t0 = Clock::now();
    e.Sync(ctx, *got);
    const double t = seconds(Clock::now() - t0);
    if (auto after = (*db)->GetMirror(m.ID); !after.ok() || !after->LastError.empty()) {
      std::cerr << "run failed: " << (after.ok() ? after->LastError : "") << "\n";
      std::exit(1);
    }
    return t;
  };
  run(false);
  const double idle = run(false);
  // Peak RSS counts from here: what the release step adds to a running service.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = statusKB("VmRSS:");
  const double full = run(true);
  auto evs = (*db)->ListEvents(100);
  if (evs.ok()) {
    for (const auto& ev : *evs) {
      if (ev.Level == "error") {
        std::cerr << "release step failed: " << ev.Kind << ": " << ev.Message << "\n";
        return 1;
      }
    }
  }
  std::cout << "ok " << full << " " << idle << " " << statusKB("VmHWM:") - before << "\n";
  return 0;
}

// ---- Driver.

[[noreturn]] void die(const std::string& why) {
  std::cerr << "ferncot_releases_bench: " << why << "\n";
  std::exit(1);
}

struct Timed {
  double wall = 0;  // the whole child, or curl
  double full = 0;  // run 3
  double idle = 0;  // run 2
  long rssKB = -1;  // over run 3
  double step() const { return full - idle; }
};

Timed run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto t0 = Clock::now();
  fake::CommandResult r = fake::RunCommand(argv, env);
  Timed t;
  t.wall = seconds(Clock::now() - t0);
  if (r.status != 0) die(argv[0] + " failed (" + std::to_string(r.status) + "): " + r.err);
  if (r.out.rfind("ok ", 0) == 0 &&
      std::sscanf(r.out.c_str(), "ok %lf %lf %ld", &t.full, &t.idle, &t.rssKB) != 3) {
    die("unreadable child report: " + r.out);
  }
  return t;
}

int driverMain(const Options& o) {
  const int64_t size = o.sizeMiB << 20;
  const std::string token = "bench-" + std::to_string(::getpid());
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string dir = o.dir + "/ferncot-releases-bench-" + std::to_string(::getpid());
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);

  fake::FakeGitHub gh(token, kForkOwner);
  gh.SetGitHandler(fake::GitHubGitHandler(gh, dir + "/forks"));
  fake::GitHubRepo up;
  up.owner = "up";
  up.name = "tool";
  gh.AddRepo(up);
  fake::GitHubRepo fork = up;
  fork.owner = kForkOwner;
  fork.fork = true;
  gh.AddRepo(fork);
  fake::GitHubAsset a;
  a.name = "big.bin";
  a.generated = size;
  gh.AddRelease("up", "tool", fake::GitHubRelease{0, "v1", "v1", {a}});
  const int64_t assetID = gh.Releases("up", "tool")[0].assets[0].id;
  // curl uploads into a release of its own, so that the service's run
  // always finds v1 without the asset.
  const int64_t curlRel =
      gh.AddRelease(kForkOwner, "tool", fake::GitHubRelease{0, "curl", "curl", {}});
  gh.SetUploadKeep(0);
  fake::SourceRepo source(dir + "/source");
  source.Tag("v1");

  std::cerr << "asset of " << o.sizeMiB << " MiB; digest of the expected bytes ...\n";
  const uint64_t want = fake::PatternDigest(static_cast<uint64_t>(assetID), size);

  const std::string downHeaders = dir + "/down.headers", upHeaders = dir + "/up.headers";
  std::ofstream(downHeaders) << "Accept: application/octet-stream\nUser-Agent: ferncot\n"
                             << "Authorization: Bearer " << token << "\n";
  std::ofstream(upHeaders) << "Content-Type: application/octet-stream\n"
                           << "Accept: application/vnd.github+json\nUser-Agent: ferncot\n"
                           << "Authorization: Bearer " << token << "\n"
                           << "Content-Length: " << size << "\n"
                           << "Transfer-Encoding:\nExpect:\n";
  const std::string assetURL =
      gh.URL() + "/repos/up/tool/releases/assets/" + std::to_string(assetID);
  const std::string uploadBase = gh.UploadsURL() + "/repos/" + kForkOwner + "/tool/releases/" +
                                 std::to_string(curlRel) + "/assets?name=";
  const std::vector<std::string> env = {std::string(kTokenVar) + "=" + token};
  auto api = github::Client::New(gh.URL(), token);
  const core::Context ctx = core::Context::Background();

  size_t uploads = 0;
  auto checkUpload = [&](const std::string& who) {
    auto all = gh.Uploads();
    if (all.size() != ++uploads) die(who + ": no upload arrived");
    const auto& u = all.back();
    if (!u.complete || u.status != 201 || u.declared != size ||
        u.received != static_cast<uint64_t>(size) || u.digest != want) {
      die(who + ": the upload is not the asset (status " + std::to_string(u.status) +
          ", received " + std::to_string(u.received) + ")");
    }
  };
  auto checkDownload = [&](const std::string& who, const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    if (ec || static_cast<int64_t>(n) != size) die(who + ": the download is incomplete");
  };

  std::vector<Timed> oursStream, oursDown;
  std::vector<double> curlStream, curlDown;
  for (int round = 1; round <= o.rounds; ++round) {
    const std::string n = std::to_string(round);
    auto ours = [&] {
      const std::string sd = dir + "/stream-" + n, dd = dir + "/download-" + n;
      fs::create_directories(sd);
      fs::create_directories(dd);
      // The fork's v1 goes, so that the run uploads the asset again.
      if (auto s = api->DeleteRelease(ctx, kForkOwner, "tool", "v1"); !s) die(s.message());
      oursStream.push_back(run(
          {self, "run", "stream", gh.URL(), gh.UploadsURL(), gh.URL(), source.path(), sd}, env));
      checkUpload("service stream");
      fs::remove_all(sd);
      oursDown.push_back(run(
          {self, "run", "download", gh.URL(), gh.UploadsURL(), gh.URL(), source.path(), dd}, env));
      checkDownload("service download", dd + "/data/releases/up/tool/v1/big.bin");
      fs::remove_all(dd);
    };
    auto curl = [&] {
      const std::string pipeline = "set -o pipefail; curl -sS -f -L -H @'" + downHeaders + "' '" +
                                   assetURL + "' | curl -sS -f -X POST -T - -H @'" + upHeaders +
                                   "' -o /dev/null '" + uploadBase + "curl-" + n + ".bin'";
      curlStream.push_back(run({"bash", "-c", pipeline}, {}).wall);
      checkUpload("curl stream");
      const std::string path = dir + "/curl-" + n + ".bin";
      curlDown.push_back(
          run({"curl", "-sS", "-f", "-L", "-H", "@" + downHeaders, "-o", path, assetURL}, {}).wall);
      checkDownload("curl download", path);
      fs::remove(path);
    };
    if (round % 2 == 1) {
      ours();
      curl();
    } else {
      curl();
      ours();
    }
    std::cerr << "round " << round << ": stream step " << oursStream.back().step() << " s (run "
              << oursStream.back().full << " s, idle run " << oursStream.back().idle << " s; curl "
              << curlStream.back() << " s), download step " << oursDown.back().step() << " s (run "
              << oursDown.back().full << " s; curl " << curlDown.back() << " s)\n";
  }
  fs::remove_all(dir);

  auto pick = [](const std::vector<Timed>& v, double (*f)(const Timed&)) {
    std::vector<double> out;
    for (const auto& t : v) out.push_back(f(t));
    return median(out);
  };
  auto step = [](const Timed& t) { return t.step(); };
  auto full = [](const Timed& t) { return t.full; };
  long rssStream = 0, rssDown = 0;
  for (const auto& t : oursStream) rssStream = std::max(rssStream, t.rssKB);
  for (const auto& t : oursDown) rssDown = std::max(rssDown, t.rssKB);
  const double ss = pick(oursStream, step), sf = pick(oursStream, full), cs = median(curlStream);
  const double ds = pick(oursDown, step), df = pick(oursDown, full), cd = median(curlDown);
  std::printf("asset %lld MiB, %d rounds, medians\n", static_cast<long long>(o.sizeMiB), o.rounds);
  std::printf("stream    release step %.3f s  curl|curl %.3f s  ratio %.3f (target <= 1.10)\n", ss,
              cs, ss / cs);
  std::printf("          whole run %.3f s, ratio %.3f\n", sf, sf / cs);
  std::printf("          RSS growth over the run %.1f MB (target <= 32 MB)\n", rssStream / 1024.0);
  std::printf("download  release step %.3f s  curl -o   %.3f s  ratio %.3f (target <= 1.10)\n", ds,
              cd, ds / cd);
  std::printf("          whole run %.3f s, ratio %.3f\n", df, df / cd);
  std::printf("          RSS growth over the run %.1f MB\n", rssDown / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "run") == 0) return childMain(argc, argv);
  auto o = bench::parseTransferOptions(argc, argv, "ferncot_releases_bench");
  return o ? driverMain(*o) : 2;
}
