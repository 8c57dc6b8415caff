#include "webhook/replay.h"

namespace webhook {

ReplayCache::ReplayCache(std::chrono::seconds ttl, size_t capacity,
                         std::function<Clock::time_point()> now)
    : ttl_(ttl), capacity_(capacity == 0 ? 1 : capacity), now_(std::move(now)) {}

void ReplayCache::dropOldest() {
  auto it = seen_.find(*order_.front().first);
  order_.pop_front();
  if (it != seen_.end()) seen_.erase(it);
}

void ReplayCache::dropExpired(Clock::time_point now) {
  // Ids were added in time order, so the expired ones are at the front.
  while (!order_.empty() && now - order_.front().second >= ttl_) dropOldest();
}

bool ReplayCache::Seen(std::string_view id) {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  // Read under the lock, so that the queue stays in time order.
  const Clock::time_point now = now_();
  dropExpired(now);
  auto [it, inserted] = seen_.try_emplace(std::string(id), now);
  if (!inserted) return true;
  order_.emplace_back(&it->first, now);
  while (order_.size() > capacity_) dropOldest();
  return false;
}

size_t ReplayCache::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace webhook
