// Asset benchmark: the GitHub client's asset transfers against curl doing
// the same requests, on the same stand-ins, in one run.
//
//   stream    OpenAsset + UploadAssetStream (download route into upload route)
//             against  curl ... | curl -T - ...
//   download  DownloadAsset  against  curl -o
//
// The driver serves the fake GitHub (API, storage host behind the download
// redirect, uploads host that digests what it receives) with one generated
// asset, then runs both contestants in alternating order for a number of
// rounds, each as a child process: the client in a child of its own
// ("stream" and "download" modes), so that the RSS it reports is its own.
// Every upload is checked (length and digest) and every download compared
// with the asset's size. The medians are the figures.
//
//   ferncot_assets_bench [--size MiB] [--rounds N] [--dir DIR]
//
// DIR (default $TMPDIR or /tmp) takes the downloaded files. The token
// reaches the children through the environment and curl through a header
// file, never a command line.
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
#include "support/fake_bytes.h"
#include "support/fake_github.h"
#include "support/git_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::median;
using bench::seconds;
using bench::statusKB;
using Options = bench::TransferOptions;
namespace fs = std::filesystem;

constexpr const char* kTokenVar = "FERNCOT_BENCH_TOKEN";

// ---- Client modes: one transfer, then "ok <seconds> <rss growth kB>".
// argv: stream API UPLOADS ASSET_ID RELEASE_ID NAME
//       download API ASSET_ID PATH
int clientMain(int argc, char** argv) {
  const std::string mode = argv[1];
  const char* token = std::getenv(kTokenVar);
  auto gh = github::Client::New(argv[2], token ? token : "");
  const core::Context ctx = core::Context::Background();
  // Peak RSS counts from here: what the transfer adds to a running process.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = statusKB("VmRSS:");
  auto t0 = Clock::now();
  if (mode == "stream" && argc == 7) {
    gh->SetUploadsURL(argv[3]);
    auto s = gh->OpenAsset(ctx, "up", "tool", std::atoll(argv[4]));
    if (!s.ok()) {
      std::cerr << s.status().message() << "\n";
      return 1;
    }
    auto id = gh->UploadAssetStream(ctx, "forker", "tool", std::atoll(argv[5]), s->length, argv[6],
                                    *s->body);
    if (!id.ok()) {
      std::cerr << id.status().message() << "\n";
      return 1;
    }
  } else if (mode == "download" && argc == 5) {
    auto n = gh->DownloadAsset(ctx, "up", "tool", std::atoll(argv[3]), argv[4]);
    if (!n.ok()) {
      std::cerr << n.status().message() << "\n";
      return 1;
    }
  } else {
    std::cerr << "bad client arguments\n";
    return 2;
  }
  std::cout << "ok " << seconds(Clock::now() - t0) << " " << statusKB("VmHWM:") - before << "\n";
  return 0;
}

// ---- Driver.

struct Timed {
  double wall = 0;
  long rssKB = -1;  // the client's own, -1 for curl
};

[[noreturn]] void die(const std::string& why) {
  std::cerr << "ferncot_assets_bench: " << why << "\n";
  std::exit(1);
}

Timed run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto t0 = Clock::now();
  fake::CommandResult r = fake::RunCommand(argv, env);
  Timed t{seconds(Clock::now() - t0), -1};
  if (r.status != 0) die(argv[0] + " failed (" + std::to_string(r.status) + "): " + r.err);
  if (r.out.rfind("ok ", 0) == 0) {
    double inner = 0;
    long rss = 0;
    if (std::sscanf(r.out.c_str(), "ok %lf %ld", &inner, &rss) == 2) t.rssKB = rss;
  }
  return t;
}

int driverMain(const Options& o) {
  const int64_t size = o.sizeMiB << 20;
  const std::string token = "bench-" + std::to_string(::getpid());
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string dir = o.dir + "/ferncot-assets-bench-" + std::to_string(::getpid());
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);

  fake::FakeGitHub gh(token, "forker");
  fake::GitHubRepo fork;
  fork.owner = "forker";
  fork.name = "tool";
  gh.AddRepo(fork);
  fake::GitHubAsset a;
  a.name = "big.bin";
  a.generated = size;
  gh.AddRelease("up", "tool", fake::GitHubRelease{0, "v1", "v1", {a}});
  const int64_t assetID = gh.Releases("up", "tool")[0].assets[0].id;
  const int64_t rel = gh.AddRelease("forker", "tool", fake::GitHubRelease{0, "v1", "v1", {}});
  gh.SetUploadKeep(0);
  std::cerr << "asset of " << o.sizeMiB << " MiB; digest of the expected bytes ...\n";
  const uint64_t want = fake::PatternDigest(static_cast<uint64_t>(assetID), size);

  // curl's headers in files, so that the token is on no command line.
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
  const std::string uploadBase =
      gh.UploadsURL() + "/repos/forker/tool/releases/" + std::to_string(rel) + "/assets?name=";
  const std::vector<std::string> env = {std::string(kTokenVar) + "=" + token};

  int uploads = 0;
  auto checkUpload = [&](const std::string& who) {
    auto all = gh.Uploads();
    if (static_cast<int>(all.size()) != ++uploads) die(who + ": no upload arrived");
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
    fs::remove(path);
  };

  std::vector<double> oursStream, curlStream, oursDown, curlDown;
  long rssStream = 0, rssDown = 0;
  for (int round = 1; round <= o.rounds; ++round) {
    const std::string n = std::to_string(round);
    auto ours = [&] {
      Timed s = run({self, "stream", gh.URL(), gh.UploadsURL(), std::to_string(assetID),
                     std::to_string(rel), "ours-" + n + ".bin"},
                    env);
      checkUpload("client stream");
      oursStream.push_back(s.wall);
      rssStream = std::max(rssStream, s.rssKB);
      const std::string path = dir + "/ours-" + n + ".bin";
      Timed d = run({self, "download", gh.URL(), std::to_string(assetID), path}, env);
      checkDownload("client download", path);
      oursDown.push_back(d.wall);
      rssDown = std::max(rssDown, d.rssKB);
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
    };
    if (round % 2 == 1) {
      ours();
      curl();
    } else {
      curl();
      ours();
    }
    std::cerr << "round " << round << ": stream " << oursStream.back() << " s (curl "
              << curlStream.back() << " s), download " << oursDown.back() << " s (curl "
              << curlDown.back() << " s)\n";
  }
  fs::remove_all(dir);

  const double s = median(oursStream), cs = median(curlStream);
  const double d = median(oursDown), cd = median(curlDown);
  std::printf("asset %lld MiB, %d rounds, medians\n", static_cast<long long>(o.sizeMiB), o.rounds);
  std::printf("stream    client %.3f s  curl|curl %.3f s  ratio %.3f (target <= 1.10)\n", s, cs,
              s / cs);
  std::printf("          client RSS growth %.1f MB (target <= 32 MB)\n", rssStream / 1024.0);
  std::printf("download  client %.3f s  curl -o   %.3f s  ratio %.3f (target <= 1.10)\n", d, cd,
              d / cd);
  std::printf("          client RSS growth %.1f MB\n", rssDown / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "stream") == 0 || std::strcmp(argv[1], "download") == 0))
    return clientMain(argc, argv);
  auto o = bench::parseTransferOptions(argc, argv, "ferncot_assets_bench");
  return o ? driverMain(*o) : 2;
}
