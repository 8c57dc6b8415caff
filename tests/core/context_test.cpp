#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.SleepFor(1ms));
}

TEST(Context, CancelEndsChildrenAndRunsCallbacksOnce) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  std::atomic<int> calls{0};
  auto sub = child.OnDone([&] { calls++; });
  cancelParent();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().code(), Code::kCanceled);
  EXPECT_EQ(child.Err().message(), "context canceled");
  cancelChild();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Context, DroppedCancelerEndsTheContext) {
  Context ctx = Context::Background();
  {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    ctx = c;
  }
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, DeadlineFiresCallbacksWithoutPolling) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  auto sub = ctx.OnDone([&] { fired = true; });
  auto start = Clock::now();
  while (!fired && Clock::now() - start < 2s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  EXPECT_EQ(ctx.Err().code(), Code::kDeadline);
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
}

TEST(Context, ChildInheritsTheEarlierDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 50ms);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_FALSE(child.SleepFor(5s));  // woken by the parent's deadline
  EXPECT_EQ(child.Err().code(), Code::kDeadline);
}

TEST(Context, MergedEndsWithWhicheverParentEndsFirst) {
  for (bool firstEnds : {true, false}) {
    auto [a, cancelA] = Context::WithCancel(Context::Background());
    auto [b, cancelB] = Context::WithTimeout(Context::Background(), 1h);
    auto [m, cancelM] = Context::Merged(a, b);
    ASSERT_TRUE(m.Deadline().has_value());
    EXPECT_EQ(*m.Deadline(), *b.Deadline());
    EXPECT_FALSE(m.Done());
    std::atomic<int> calls{0};
    auto sub = m.OnDone([&] { calls++; });
    firstEnds ? cancelA() : cancelB();
    EXPECT_TRUE(m.Done()) << firstEnds;
    EXPECT_EQ(m.Err().code(), Code::kCanceled);
    (firstEnds ? cancelB : cancelA)();
    EXPECT_EQ(calls.load(), 1);
  }
  // The second parent's deadline ends it too, as a deadline.
  auto [b, cancelB] = Context::WithTimeout(Context::Background(), 20ms);
  auto [m, cancelM] = Context::Merged(Context::Background(), b);
  EXPECT_FALSE(m.SleepFor(5s));
  EXPECT_EQ(m.Err().code(), Code::kDeadline);
}

TEST(Context, SleepWakesAtOnceOnCancel) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&, c = std::move(cancel)]() mutable {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(Clock::now() - start, 2s);
  t.join();
}

TEST(Context, OnDoneAfterEndRunsAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  bool ran = false;
  auto sub = ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Context, DroppedSubscriptionIsNotCalled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  {
    auto sub = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

// Dropping a subscription while its callback runs on another thread must wait
// for the callback, so the callback never touches freed state.
TEST(Context, DroppingWaitsForARunningCallback) {
  for (int i = 0; i < 50; i++) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto state = std::make_unique<std::atomic<int>>(0);
    auto* p = state.get();
    auto sub = std::make_unique<Context::Subscription>(ctx.OnDone([p] {
      std::this_thread::sleep_for(100us);
      p->store(1);
    }));
    std::thread t([c = std::move(cancel)]() mutable { c(); });
    sub.reset();
    state.reset();
    t.join();
  }
}

TEST(Context, ManyChildrenOfALongLivedParentDoNotAccumulate) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 10000; i++) {
    auto [child, c] = Context::WithTimeout(parent, 1h);
    (void)child;
  }
  std::atomic<int> calls{0};
  auto sub = parent.OnDone([&] { calls++; });
  cancel();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace core
