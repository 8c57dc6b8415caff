// mirror::Engine: keeps one bare repository per mirror under the data
// directory and runs sync runs (fetch, guard, pushes, record and events).
//
// Built once at start-up and shared by the scheduler's workers and the API.
// All methods are safe to call concurrently; runs of the same mirror are
// serialised by a per-mirror lock, runs of different mirrors proceed in
// parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "store/store.h"

namespace gitea {
class Client;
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

  // Fixed durations of a run; tests may shorten them.
  std::chrono::milliseconds lockWait = std::chrono::seconds(120);
  std::chrono::milliseconds runLimit = std::chrono::minutes(30);
  std::chrono::milliseconds retryUnit = std::chrono::seconds(5);    // waits are unit × attempt²
  std::chrono::milliseconds streamWait = std::chrono::seconds(10);  // git's streams after exit
};

class Engine {
 public:
  explicit Engine(EngineOptions opts);
  ~Engine();

  // The bare repository directory for a new mirror: no disk access.
  std::string LocalPath(std::string_view owner, std::string_view repo) const;

  // One run of m with the shrink guard on / off. Never fails towards the
  // caller: outcomes go to the record, the event log and the process log.
  void Sync(const core::Context& ctx, store::Mirror m);
  void ForceSync(const core::Context& ctx, store::Mirror m);

  // Starts a detached run of m (forced or not) with a context that never
  // ends, and returns at once. While a run of m is in progress and another
  // is already waiting for its lock, the request is merged into the waiting
  // one (which then runs forced if either asked for it) instead of queueing
  // yet another.
  void Queue(store::Mirror m, bool force);

  // Waits until every run started by Queue has ended, or ctx ends; true
  // when none is left. For embedders and tests that tear the engine down:
  // the service itself never waits for runs.
  bool WaitQueued(const core::Context& ctx);

 private:
  struct Impl;
  // Shared with the detached runs of Queue, which may outlive the Engine.
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirror
