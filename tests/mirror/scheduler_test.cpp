#include "mirror/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "store/store.h"
#include "support/git_fixtures.h"

namespace mirror {
namespace {

using namespace std::chrono_literals;

// Stands in for Engine::Sync: records each run and holds it until released.
class Runs {
 public:
  Scheduler::RunFunc Func(store::Store& st) {
    return [this, &st](const core::Context&, store::Mirror m) {
      std::unique_lock lk(mu_);
      auto stored = st.GetMirror(m.ID);
      started_.push_back({m.ID, stored.ok() && stored->NextRunAt ? stored->NextRunAt->sec : 0});
      active_++;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_ > 0 || releaseAll_; });
      if (!releaseAll_) released_--;
      active_--;
      cv_.notify_all();
    };
  }
  // Ids of the runs started so far, in id order (runs of one tick start on
  // threads of their own, in no fixed order).
  std::vector<int64_t> Started() {
    std::lock_guard lk(mu_);
    std::vector<int64_t> ids;
    for (auto& s : started_) ids.push_back(s.first);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  int64_t NextRunSeenBy(int64_t id) {
    std::lock_guard lk(mu_);
    for (auto& s : started_) {
      if (s.first == id) return s.second;
    }
    return 0;
  }
  bool WaitStarted(size_t n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return started_.size() >= n; });
  }
  void ReleaseOne() {
    std::lock_guard lk(mu_);
    released_++;
    cv_.notify_all();
  }
  ~Runs() {
    std::unique_lock lk(mu_);
    releaseAll_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int64_t, int64_t>> started_;
  int active_ = 0;
  int released_ = 0;
  bool releaseAll_ = false;
};

// The scheduler's ticks, seen through its tick hook. While held, the
// scheduler waits after a tick until let go, so that what a test sees
// belongs to the ticks so far and no later one.
class Ticks {
 public:
  std::function<void()> Hook() {
    return [this] {
      std::unique_lock lk(mu_);
      n_++;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_; });
    };
  }
  int Count() {
    std::lock_guard lk(mu_);
    return n_;
  }
  bool WaitFor(int n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return n_ >= n; });
  }
  void Hold(bool held) {
    std::lock_guard lk(mu_);
    held_ = held;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
  bool held_ = false;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(dir_.Sub("ferncot.db"));
    ASSERT_TRUE(st.ok());
    store_ = std::move(st).value();
  }
  void TearDown() override { stop(); }

  // A due mirror whose next run lies `ago` seconds in the past.
  int64_t due(int ago, bool enabled = true) {
    store::Mirror m;
    m.SourceURL = "/src/" + std::to_string(n_++);
    m.Owner = "o";
    m.Repo = m.Name = "r" + std::to_string(n_);
    m.IntervalSeconds = 600;
    m.Enabled = enabled;
    EXPECT_TRUE(store_->CreateMirror(m).ok());
    EXPECT_TRUE(store_->SetNextRun(m.ID, core::Now().AddSeconds(-ago)).ok());
    return m.ID;
  }

  void start(int64_t workers, std::chrono::milliseconds period = 100ms) {
    sched_ = std::make_unique<Scheduler>(*store_, runs_.Func(*store_), workers, period);
    sched_->SetTickHook(ticks_.Hook());
    thread_ = std::thread([this] { sched_->Run(ctx_); });
  }
  void stop() {
    ticks_.Hold(false);
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  std::optional<core::Time> nextRun(int64_t id) { return store_->GetMirror(id)->NextRunAt; }
  // Returns once a whole tick began and ended after the call.
  bool aWholeTick() { return ticks_.WaitFor(ticks_.Count() + 2); }

  fake::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  Runs runs_;  // outlives the scheduler's detached runs
  Ticks ticks_;
  int n_ = 0;
  core::Context ctx_ = core::Context::Background();
  core::Canceler cancel_;
  std::unique_ptr<Scheduler> sched_;
  std::thread thread_;

 public:
  SchedulerTest() {
    std::tie(ctx_, cancel_) = core::Context::WithCancel(core::Context::Background());
  }
};

TEST_F(SchedulerTest, BusyWorkersLeaveTheRestDue) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; i++) ids.push_back(due(100 - i));  // ids[0] is the most overdue
  const auto lastLeftOut = nextRun(ids[4]);
  start(3);
  ASSERT_TRUE(runs_.WaitStarted(3));
  ASSERT_TRUE(aWholeTick());  // which found no free slot
  EXPECT_EQ(runs_.Started(), (std::vector<int64_t>{ids[0], ids[1], ids[2]}));
  EXPECT_EQ(nextRun(ids[4]), lastLeftOut);
  // The run was handed its mirror after the next run time moved forward.
  EXPECT_GE(runs_.NextRunSeenBy(ids[0]), core::Now().sec + 590);

  runs_.ReleaseOne();
  ASSERT_TRUE(runs_.WaitStarted(4));
  ASSERT_TRUE(aWholeTick());
  EXPECT_EQ(runs_.Started(), (std::vector<int64_t>{ids[0], ids[1], ids[2], ids[3]}));
}

TEST_F(SchedulerTest, AtMostTwentyPerTickEarliestFirst) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 25; i++) ids.push_back(due(1000 - i * 10));
  const int64_t disabled = due(5000, false);
  std::vector<std::optional<core::Time>> leftOut;
  for (int i = 20; i < 25; i++) leftOut.push_back(nextRun(ids[i]));
  ticks_.Hold(true);
  start(100);
  ASSERT_TRUE(ticks_.WaitFor(1));  // the first tick is over, the next held back
  ASSERT_TRUE(runs_.WaitStarted(20));
  auto first = runs_.Started();
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(std::set<int64_t>(first.begin(), first.end()),
            std::set<int64_t>(ids.begin(), ids.begin() + 20));
  for (int i = 20; i < 25; i++) EXPECT_EQ(nextRun(ids[i]), leftOut[i - 20]) << "handed out";
  ticks_.Hold(false);
  ASSERT_TRUE(runs_.WaitStarted(25));
  ASSERT_TRUE(aWholeTick());
  auto all = runs_.Started();
  EXPECT_EQ(all.size(), 25u);
  EXPECT_EQ(std::count(all.begin(), all.end(), disabled), 0);
}

TEST_F(SchedulerTest, FirstPollComesOnePeriodAfterStart) {
  due(10);
  auto t0 = std::chrono::steady_clock::now();
  start(3, 400ms);
  ASSERT_TRUE(runs_.WaitStarted(1));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 390ms);
}

TEST_F(SchedulerTest, RunReturnsAtOnceWhenItsContextEnds) {
  due(10);
  due(9);
  start(1);
  ASSERT_TRUE(runs_.WaitStarted(1));  // and holds the only slot
  auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  runs_.ReleaseOne();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(runs_.Started().size(), 1u) << "a run started after the context ended";
}

TEST_F(SchedulerTest, WaitCoversRunsThatOutliveRun) {
  due(10);
  start(1);
  ASSERT_TRUE(runs_.WaitStarted(1));
  stop();
  auto [shortWait, c1] = core::Context::WithTimeout(core::Context::Background(), 100ms);
  EXPECT_FALSE(sched_->Wait(shortWait)) << "the run still holds its slot";
  runs_.ReleaseOne();
  auto [longWait, c2] = core::Context::WithTimeout(core::Context::Background(), 3s);
  EXPECT_TRUE(sched_->Wait(longWait));
}

}  // namespace
}  // namespace mirror
