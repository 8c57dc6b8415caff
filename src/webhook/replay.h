// The delivery ids seen lately, so that a delivery repeated by its sender
// (a redelivery, a retry after a time-out) does not start a second sync.
//
// An id is remembered for a fixed time (an hour by default) from its first
// delivery; a repeat within that time does not extend it. At most a fixed
// number of ids is kept (100,000 by default), the oldest dropped first, so
// a flood of fresh ids costs bounded memory. Ids of different senders
// should be kept apart by the caller (for example "github:" + id).
//
// Thread-safe: Seen may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace webhook {

class ReplayCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReplayCache(std::chrono::seconds ttl = std::chrono::hours(1), size_t capacity = 100000,
                       std::function<Clock::time_point()> now = &Clock::now);

  // Whether id was seen within the time; remembers it when not. An empty id
  // is never seen and never remembered.
  bool Seen(std::string_view id);

  size_t size() const;

 private:
  void dropExpired(Clock::time_point now);  // needs mu_
  void dropOldest();                        // needs mu_

  const std::chrono::seconds ttl_;
  const size_t capacity_;
  const std::function<Clock::time_point()> now_;

  mutable std::mutex mu_;
  // Guarded by mu_. Every id is in both: the map for the lookup, the queue
  // (pointing at the map's keys, which stay put) in the order first seen.
  std::unordered_map<std::string, Clock::time_point> seen_;
  std::deque<std::pair<const std::string*, Clock::time_point>> order_;
};

}  // namespace webhook
