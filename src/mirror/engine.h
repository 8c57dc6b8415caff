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
//
// On a database that several nodes share (EngineOptions::node set) the lock
// holds across the nodes: after the in-process lock a run takes its
// mirror's lease (mirror/leases.h) within the same wait, reads the record
// afresh, runs in the bare repository under this node's data directory
// (LocalPathOf) and stores its outcome only while the lease is still its
// own. A run asked for through Queue is a row in the database that requests
// through every node join. Without a node everything stays within the
// process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "github/public_urls.h"
#include "mirror/leases.h"
#include "mirror/sync_run.h"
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

class Node;

// One run that took its mirror's lock (and lease), as it ends.
struct RunReport {
  int64_t mirrorID = 0;
  bool forced = false;
  // From the lock's taking to just before its release.
  core::Clock::time_point start, end;
  using Outcome = SyncRun::Outcome;
  Outcome outcome = Outcome::kSucceeded;
};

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

  // This node, when the database is shared with other nodes (Store::Shared);
  // it must outlive the engine. None: runs are kept apart within the process
  // only and paths are used as stored.
  const Node* node = nullptr;
  LeaseOptions leases;

  // Called on the run's thread as each run ends; it must not block for long.
  std::function<void(const RunReport&)> onRun;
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
  // Where a mirror's bare repository lies on this node: with a node, the
  // stored path's place under the creating node's data directory
  // (mirrors/<owner>/<repo>.git) under this node's; else the stored path.
  std::string LocalPathOf(std::string_view stored) const;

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
  // yet another. Once the engine has stopped, requests are dropped. With a
  // node, the waiting run may be another node's: a request joins it
  // wherever it waits, and the run takes the newest record when it starts.
  // An error only when the request could not be recorded (the database).
  core::Status Queue(store::Mirror m, bool force);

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
