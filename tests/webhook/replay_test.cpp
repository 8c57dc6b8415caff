#include "webhook/replay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace webhook {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  ReplayCache::Clock::time_point t{};
  std::function<ReplayCache::Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

TEST(ReplayCache, RemembersAnHourFromTheFirstDelivery) {
  FakeClock clock;
  ReplayCache cache(1h, 100, clock.fn());
  EXPECT_FALSE(cache.Seen("a"));
  clock.t += 59min;
  EXPECT_TRUE(cache.Seen("a"));
  EXPECT_FALSE(cache.Seen("b"));
  clock.t += 1min;  // an hour after the first "a"; the repeat did not extend it
  EXPECT_FALSE(cache.Seen("a"));
  EXPECT_TRUE(cache.Seen("a"));
  EXPECT_TRUE(cache.Seen("b"));
  clock.t += 59min;
  EXPECT_FALSE(cache.Seen("b"));
  EXPECT_TRUE(cache.Seen("a"));
  clock.t += 2h;
  EXPECT_FALSE(cache.Seen("c"));
  EXPECT_EQ(cache.size(), 1u);  // the expired ids are gone

  EXPECT_FALSE(cache.Seen(""));
  EXPECT_FALSE(cache.Seen(""));
}

TEST(ReplayCache, BoundedWithTheOldestDroppedFirst) {
  FakeClock clock;
  ReplayCache cache(1h, 3, clock.fn());
  for (const char* id : {"1", "2", "3"}) {
    EXPECT_FALSE(cache.Seen(id));
    clock.t += 1s;
  }
  EXPECT_TRUE(cache.Seen("1"));   // a repeat adds nothing
  EXPECT_FALSE(cache.Seen("4"));  // drops "1"
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.Seen("2"));
  EXPECT_TRUE(cache.Seen("4"));
  EXPECT_FALSE(cache.Seen("1"));  // forgotten, so new again; drops "2"
  EXPECT_FALSE(cache.Seen("2"));
  EXPECT_EQ(cache.size(), 3u);
}

TEST(ReplayCache, OneDeliveryWinsAcrossThreads) {
  ReplayCache cache;
  constexpr int kThreads = 8, kIDs = 2000;
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIDs; ++i) {
        if (!cache.Seen("delivery-" + std::to_string(i))) fresh.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fresh.load(), kIDs);
  EXPECT_EQ(cache.size(), size_t{kIDs});
}

}  // namespace
}  // namespace webhook
