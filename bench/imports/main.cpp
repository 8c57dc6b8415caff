// Import benchmark: the wall time of POST /api/v1/imports for a GitHub
// organisation of N repositories (default 300, three pages of 100) on the
// GitHub stand-in, through the service's own handler on a real HTTP server
// and a real store, as a client sees it: from sending the request to the
// whole answer.
//
// Each round starts from a fresh database under $TMPDIR (or --dir), seeded
// with --existing other mirrors first (the store's size changes what each
// creation costs), and checks the answer: N created, nothing skipped. The
// GitHub listing alone (the client's ListAccountRepos) is timed too, so the
// two parts of the figure can be told apart. The medians are the figures.
//
//   ferncot_imports_bench [--repos N] [--existing M] [--rounds R] [--dir DIR]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../common/measure.h"
#include "api/api.h"
#include "core/context.h"
#include "github/client.h"
#include "http/client.h"
#include "mirror/engine.h"
#include "server/http_server.h"
#include "store/store.h"
#include "support/fake_github.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::median;
using bench::seconds;
namespace fs = std::filesystem;

constexpr const char* kToken = "bench-token";

struct Options {
  int repos = 300;
  int existing = 0;
  int rounds = 5;
  std::string dir;
};

[[noreturn]] void die(const std::string& why) {
  std::cerr << "ferncot_imports_bench: " << why << "\n";
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  const char* tmp = std::getenv("TMPDIR");
  o.dir = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--repos") {
      o.repos = std::atoi(next().c_str());
    } else if (a == "--existing") {
      o.existing = std::atoi(next().c_str());
    } else if (a == "--rounds") {
      o.rounds = std::atoi(next().c_str());
    } else if (a == "--dir") {
      o.dir = next();
    } else {
      die("usage: ferncot_imports_bench [--repos N] [--existing M] [--rounds R] [--dir DIR]");
    }
  }
  if (o.repos < 1 || o.rounds < 1 || o.existing < 0) die("bad arguments");
  return o;
}

struct Round {
  double import = 0;   // s, the whole request
  double listing = 0;  // s, GitHub's pages alone
};

Round round(const Options& o, fake::FakeGitHub& gh, const std::string& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto opened = store::Store::Open(dir + "/ferncot.db");
  if (!opened.ok()) die("open store: " + opened.status().message());
  std::unique_ptr<store::Store> st = std::move(opened).value();
  const auto later = core::Now().AddSeconds(86400);
  for (int i = 0; i < o.existing; ++i) {
    store::Mirror m;
    m.Owner = fmt::format("other{}", i % 17);
    m.Repo = fmt::format("project-{}", i);
    m.Host = "github.com";
    m.SourceURL = fmt::format("https://github.com/{}/{}.git", m.Owner, m.Repo);
    m.Name = m.Repo;
    m.LocalPath = fmt::format("{}/data/mirrors/{}/{}.git", dir, m.Owner, m.Repo);
    m.IntervalSeconds = 1800;
    m.Enabled = true;
    m.NextRunAt = later;
    if (auto s = st->CreateMirror(m); !s.ok()) die("seed: " + s.message());
  }

  mirror::EngineOptions eo;
  eo.store = st.get();
  eo.dataDir = dir + "/data";
  mirror::Engine engine(eo);
  auto client = github::Client::New(gh.URL(), gh.token());
  const core::Context bg = core::Context::Background();

  Round r;
  auto t0 = Clock::now();
  auto listed = client->ListAccountRepos(bg, {"acme", "Organization"});
  r.listing = seconds(Clock::now() - t0);
  if (!listed.ok() || static_cast<int>(listed->size()) != o.repos) die("listing failed");

  server::HttpServer srv(
      api::New(*st, engine, kToken, std::chrono::minutes(30), {},
               api::Options{.github = client.get(), .webhookSecret = {}, .metrics = nullptr}));
  if (auto s = srv.Listen("127.0.0.1:0"); !s.ok()) die(s.message());
  std::thread serving([&] { (void)srv.Serve(); });

  http::Client hc(std::chrono::seconds(600));
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/api/v1/imports", srv.Port());
  req.headers = {{"Authorization", std::string("Bearer ") + kToken}};
  req.body = R"({"source_url":"https://github.com/acme"})";
  t0 = Clock::now();
  auto answer = hc.Do(bg, req);
  r.import = seconds(Clock::now() - t0);

  auto [ctx, cancel] = core::Context::WithTimeout(bg, std::chrono::seconds(5));
  (void)srv.Shutdown(ctx);
  serving.join();
  if (!answer.ok()) die("import: " + answer.status().message());
  if (answer->status != 200) die("import answered " + answer->statusText + ": " + answer->body);
  auto j = nlohmann::json::parse(answer->body, nullptr, false);
  if (!j.is_object() || static_cast<int>(j["created"].size()) != o.repos || !j["skipped"].empty())
    die("unexpected answer: " + answer->body.substr(0, 300));
  (void)st->Close();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  fake::FakeGitHub gh("bench-gh-token");
  gh.AddAccount("acme", "Organization");
  for (int i = 0; i < o.repos; ++i) {
    fake::GitHubRepo r;
    r.owner = "acme";
    r.name = fmt::format("repo-{:04}", i);
    gh.AddRepo(r);
  }
  const std::string dir = fmt::format("{}/ferncot-imports-bench-{}", o.dir, ::getpid());

  std::vector<double> imports, listings;
  for (int i = 0; i < o.rounds; ++i) {
    Round r = round(o, gh, dir);
    imports.push_back(r.import);
    listings.push_back(r.listing);
    std::cerr << fmt::format("round {}: import {:.3f} s, listing {:.3f} s\n", i + 1, r.import,
                             r.listing);
  }
  fs::remove_all(dir);

  // Pages of 100 until a short one: a full last page costs an empty one.
  const int pages = o.repos / 100 + 1;
  std::cout << fmt::format(
      "POST /api/v1/imports, {} repositories ({} listing requests), {} mirrors in the store "
      "before, {} rounds, {} CPUs\n",
      o.repos, pages, o.existing, o.rounds, std::thread::hardware_concurrency());
  std::cout << fmt::format("median wall time: import {:.3f} s (listing alone {:.3f} s)\n",
                           median(imports), median(listings));
  return 0;
}
