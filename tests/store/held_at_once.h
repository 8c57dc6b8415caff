// MostHeldAtOnce: how many leases a pool hands out at once, seen without
// relying on how threads happen to be scheduled. Threads that take a lease
// and let it go at once may never overlap on a loaded machine; here every
// thread holds what it got until all have asked and `want` hold one, and a
// moment more in which a further one could come in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace store::testing {

// take() runs on each of `threads` threads and returns what it holds (a
// lease); the most that were held at once.
template <typename Take>
int MostHeldAtOnce(int threads, int want, Take take) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable cv;
  int asking = 0, inside = 0, most = 0;  // guarded by mu
  bool letGo = false;                    // guarded by mu
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++) {
    ts.emplace_back([&] {
      {
        std::lock_guard lk(mu);
        asking++;
        cv.notify_all();
      }
      auto held = take();
      std::unique_lock lk(mu);
      most = std::max(most, ++inside);
      cv.notify_all();
      cv.wait(lk, [&] { return letGo; });
      --inside;
    });
  }
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return asking == threads && inside >= want; }))
        << asking << " asked, " << inside << " hold one";
  }
  std::this_thread::sleep_for(100ms);  // time for one more to come in
  {
    std::lock_guard lk(mu);
    letGo = true;
    cv.notify_all();
  }
  for (auto& t : ts) t.join();
  return most;
}

}  // namespace store::testing
