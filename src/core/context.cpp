/*
 * Spreads cancellation and deadlines through linked states: a derived context subscribes to its
 * parents, and end records the reason once, wakes sleepers and runs the callbacks, which end the
 * children in turn. Deadlines are noticed by one timer thread or by Done itself, whichever comes
 * first. Parents, children and the timer refer to each other weakly, so none keeps another alive.
 * A null state stands for the background context, which never ends.
 */
#include "core/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace core {
namespace detail {

// mu guards the callbacks and the running marks; code is atomic so that it can be read without the
// lock. deadline is set by derive before the state is shared and not changed afterwards, so it is
// read without mu too.
struct ContextState {
  std::mutex mu;
  std::condition_variable cv;  // SleepFor waiters and Subscription teardown
  std::atomic<int> code{0};    // 0 while running, else the Code it ended with
  std::optional<Clock::time_point> deadline;
  // Ordered by id, so that end runs them in the order of registration.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  uint64_t running = 0;  // id of the callback being run by end, 0 when none
  std::thread::id runningOn;
  Context::Subscription parentSub;
  Context::Subscription secondParentSub;  // Merged only
};

struct Access {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
};

namespace {

// Only the first call takes effect, so the first reason stays. The caller must hold the state
// alive throughout, since callbacks may drop other references to it.
void end(ContextState& s, Code why) {
  {
    std::lock_guard lk(s.mu);
    if (s.code.load() != 0) return;
    // Stored under mu: a sleeper cannot miss the wake-up between its test and its wait, and OnDone
    // cannot add a callback once the draining has begun.
    s.code.store(static_cast<int>(why));
  }
  s.cv.notify_all();
  // Callbacks run one at a time outside the lock, so that dropping a
  // Subscription can wait for its own callback to finish.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(s.mu);
      if (s.callbacks.empty()) {
        s.running = 0;
        break;
      }
      auto it = s.callbacks.begin();
      // Marked under the same lock that removes the entry, so a Subscription's destructor finds
      // its callback either still waiting or running, never in between.
      s.running = it->first;
      s.runningOn = std::this_thread::get_id();
      fn = std::move(it->second);
      s.callbacks.erase(it);
    }
    fn();
    {
      std::lock_guard lk(s.mu);
      s.running = 0;
    }
    s.cv.notify_all();
  }
}

// Ends contexts at their deadlines: one thread for the whole process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: outlives every context
    return *t;
  }

  void Add(Clock::time_point at, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lk(mu_);
      // The entry stays until its time even if the context is gone or ended earlier; by then the
      // lock fails or end returns at once.
      queue_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        // Add may bring an earlier deadline meanwhile, so the loop looks at the front of the queue
        // again after each wake-up.
        cv_.wait_until(lk, it->first);
        continue;
      }
      std::weak_ptr<ContextState> w = std::move(it->second);
      queue_.erase(it);
      // end runs callbacks, and one that derives a context with a deadline calls Add, which needs
      // mu_.
      lk.unlock();
      if (auto s = w.lock()) end(*s, Code::kDeadline);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> queue_;
};

// Makes child end when parent does, through a subscription kept in slot.
void follow(const std::shared_ptr<ContextState>& child, const std::shared_ptr<ContextState>& parent,
            Context::Subscription ContextState::*slot) {
  std::weak_ptr<ContextState> w = child;
  // The callback is stored in the parent, so a strong reference to the parent would be a cycle.
  // Cancellation passes down only while something owns the parent's state.
  Context::Subscription sub = Access::Make(parent).OnDone([w, parent = std::weak_ptr(parent)] {
    auto c = w.lock();
    auto p = parent.lock();
    if (c && p) end(*c, static_cast<Code>(p->code.load()));
  });
  // Locked only after OnDone returns: with a parent already ended, the callback runs inside that
  // call, and end takes child->mu itself.
  std::lock_guard lk(child->mu);
  (*child).*slot = std::move(sub);
}

std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::shared_ptr<ContextState> derive(const std::shared_ptr<ContextState>& parent,
                                     std::optional<Clock::time_point> deadline,
                                     const std::shared_ptr<ContextState>& secondParent = nullptr) {
  auto s = std::make_shared<ContextState>();
  // A child never outlasts its parent's deadline: a 30 s timeout under a parent with 5 s left ends
  // after 5 s.
  if (parent) deadline = earlier(deadline, parent->deadline);
  if (secondParent) deadline = earlier(deadline, secondParent->deadline);
  s->deadline = deadline;
  if (parent) follow(s, parent, &ContextState::parentSub);
  if (secondParent) follow(s, secondParent, &ContextState::secondParentSub);
  if (deadline) DeadlineTimer::Get().Add(*deadline, s);
  return s;
}

}  // namespace
}  // namespace detail

using detail::ContextState;

Context Context::Background() { return Context(nullptr); }

std::pair<Context, Canceler> Context::WithCancel(const Context& parent) {
  auto s = detail::derive(parent.s_, std::nullopt);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  auto s = detail::derive(parent.s_, Clock::now() + timeout);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> Context::Merged(const Context& a, const Context& b) {
  auto s = detail::derive(a.s_, std::nullopt, b.s_);
  return {Context(s), Canceler(s)};
}

bool Context::Done() const {
  if (!s_) return false;
  if (s_->code.load() != 0) return true;
  // Makes the answer exact when the timer thread is late. The callbacks then run on this thread,
  // so the caller must not hold a mutex that one of them takes, such as the one given to
  // NotifyOnDone.
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    detail::end(*s_, Code::kDeadline);
    return true;
  }
  return false;
}

Status Context::Err() const {
  if (!Done()) return OkStatus();
  if (static_cast<Code>(s_->code.load()) == Code::kDeadline) {
    return Status::Error("context deadline exceeded", Code::kDeadline);
  }
  return Status::Error("context canceled", Code::kCanceled);
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

// Returns true after the full time with the context still running, false as soon as it ends.
bool Context::SleepFor(Clock::duration d) const {
  if (!s_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  auto until = Clock::now() + d;
  std::unique_lock lk(s_->mu);
  s_->cv.wait_until(lk, until, [&] { return s_->code.load() != 0; });
  // Done may call end, which locks the same mutex.
  lk.unlock();
  return !Done();
}

Context::Subscription Context::OnDone(std::function<void()> fn) const {
  Subscription sub;
  if (!s_) return sub;  // Background never ends
  {
    std::lock_guard lk(s_->mu);
    // Test and registration share one lock, so fn is either queued for end or run below at once on
    // the caller's thread, never both.
    if (s_->code.load() == 0) {
      sub.state_ = s_;
      sub.id_ = s_->nextId++;
      s_->callbacks.emplace(sub.id_, std::move(fn));
      return sub;
    }
  }
  fn();
  return sub;
}

Context::Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Carries the former subscription to the end of the block, where its destructor unregisters it
    // and may wait for its callback.
    Subscription old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (id_ == 0) return;
  auto s = state_.lock();
  if (!s) return;
  std::unique_lock lk(s->mu);
  // Not started yet, and now it never will be.
  if (s->callbacks.erase(id_) > 0) return;
  // Our callback may be running right now on another thread: wait for it,
  // so that nothing it touches goes away under it.
  if (s->runningOn != std::this_thread::get_id()) {
    s->cv.wait(lk, [&] { return s->running != id_; });
  }
}

void Canceler::operator()() {
  if (s_) {
    detail::end(*s_, Code::kCanceled);
    // Releases the state and makes a second call do nothing.
    s_.reset();
  }
}

// The callback locks mu so that a waiter between its test and its wait is not missed. mu and cv
// must outlive the subscription; call this and drop the result without holding mu, or the callback
// and its owner wait for each other.
Context::Subscription NotifyOnDone(const Context& ctx, std::mutex& mu,
                                   std::condition_variable& cv) {
  return ctx.OnDone([&mu, &cv] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
}

}  // namespace core
