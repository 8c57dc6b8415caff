// HungSource: a git source over HTTP that never answers; every request
// hangs until the server stops. It notes when the first request since the
// last Expect() came in and runs Expect()'s action at that moment, so that
// a test can end a run once git has reached the source, or check that a
// time limit passed while git was waiting on it, instead of guessing how
// long git takes to start on a loaded machine.
//
// Safe to use from the test's thread while the server's threads serve.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/fake_http.h"

namespace mirror::testing {

class HungSource {
 public:
  using Clock = std::chrono::steady_clock;

  HungSource()
      : server_([this](const fake::FakeRequest&, fake::FakeResponse&) {
          {
            std::lock_guard lk(mu_);
            if (!reachedAt_) reachedAt_ = Clock::now();
            if (action_) std::exchange(action_, nullptr)();
          }
          server_.WaitForStop(std::chrono::seconds(60));
        }) {}

  // "http://127.0.0.1:<port>/o/<repo>.git"
  std::string URL(const std::string& repo) const { return server_.URL() + "/o/" + repo + ".git"; }

  // Forgets the requests so far; action, when given, runs (on a server
  // thread) when the next one arrives.
  void Expect(std::function<void()> action = nullptr) {
    std::lock_guard lk(mu_);
    reachedAt_.reset();
    action_ = std::move(action);
  }

  // When the first request since Expect() arrived.
  std::optional<Clock::time_point> ReachedAt() {
    std::lock_guard lk(mu_);
    return reachedAt_;
  }
  // Whether git reached the source before t (a run's limit passing, say).
  bool ReachedBefore(Clock::time_point t) {
    auto at = ReachedAt();
    return at && *at < t;
  }

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> reachedAt_;  // guarded by mu_
  std::function<void()> action_;                // guarded by mu_
  fake::FakeHttpServer server_;                 // last: its threads use the above
};

}  // namespace mirror::testing
