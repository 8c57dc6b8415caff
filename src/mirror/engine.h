// mirror::Engine: keeps one bare repository per mirror under the data
// directory and runs sync runs (fetch, guard, pushes, record and events).
//
// Built once at start-up and shared by the scheduler's workers and the API.
// All methods are safe to call concurrently; runs of the same mirror are
// serialised by a per-mirror lock, runs of different mirrors proceed in
// parallel.
//
// The engine owns its runs: every run, whoever started it, also ends when
// the engine stops (Stop), and the engine counts the runs in progress so
// that the service can wait for them before it closes the store. The
// destructor stops the engine and waits for its runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "github/public_urls.h"
#include "store/store.h"

namespace gitea {
class Client;
}
namespace metrics {
class ServiceMetrics;
}
namespace github {
class Client;
}

namespace mirror {

struct EngineOptions {
  store::Store* store = nullptr;
  std::string dataDir = "data";
  const gitea::Client* gitea = nullptr;  // none: nothing is pushed to Gitea
  const github::Client* github = nullptr;
  std::string githubToken;
  std::string httpProxy;
  std::string forkOwner;
  bool forkReleases = true;
  bool keepLocal = false;
  int64_t releaseLimit = 3;
  // How long the refs kept from being overwritten live; zero: for ever.
  std::chrono::seconds historyKeep{0};
  // Where runs are counted (outcomes, durations, runs waiting and in
  // progress); none: nowhere. Must outlive the engine.
  metrics::ServiceMetrics* metrics = nullptr;

  // Fixed durations of a run; tests may shorten them.
  std::chrono::milliseconds lockWait = std::chrono::seconds(120);
  std::chrono::milliseconds runLimit = std::chrono::minutes(30);
  std::chrono::milliseconds retryUnit = std::chrono::seconds(5);    // waits are unit × attempt²
  std::chrono::milliseconds streamWait = std::chrono::seconds(10);  // git's streams after exit
  std::chrono::milliseconds forkPollInterval = std::chrono::seconds(4);  // looks for a new fork

  // Where git reaches GitHub's repositories for fork pushes; tests point it
  // at a stand-in.
  std::string githubGitURL = "https://" + std::string(github::kWebHost);
};

class Engine {
 public:
  explicit Engine(EngineOptions opts);
  ~Engine();

  // The bare repository directory for a new mirror: no disk access.
  std::string LocalPath(std::string_view owner, std::string_view repo) const;

  // One run of m with the shrink guard on / off, on the caller's thread,
  // until it is over or ctx ends or the engine stops. Never fails towards
  // the caller: outcomes go to the record, the event log and the process
  // log.
  void Sync(const core::Context& ctx, store::Mirror m);
  void ForceSync(const core::Context& ctx, store::Mirror m);

  // Starts a run of m (forced or not) on a thread of its own, ended only by
  // Stop, and returns at once. While a run of m is in progress and another
  // is already waiting for its lock, the request is merged into the waiting
  // one (which then runs forced if either asked for it) instead of queueing
  // yet another. Once the engine has stopped, requests are dropped.
  void Queue(store::Mirror m, bool force);

  // Waits until every run started by Queue has ended, or ctx ends; true
  // when none is left.
  bool WaitQueued(const core::Context& ctx);

  // Ends every run in progress or waiting for its lock and every later
  // one; returns at once. A stopped run records no failure and leaves its
  // mirror due (see SyncRun).
  void Stop();
  // Waits until no run is in progress (Sync, ForceSync or Queue), or ctx
  // ends; true when none is left.
  bool Wait(const core::Context& ctx);

 private:
  struct Impl;
  // Shared with the runs, which hold it until their very end.
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirror
