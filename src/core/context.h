// Context: cancellation with an optional deadline, passed to everything that
// waits (HTTP requests, git children, lock waits, retry back-offs).
//
// A Context is a cheap handle to shared state. It ends once, either because
// its Canceler was called (or destroyed), because its parent ended, or
// because its deadline passed; after that Done() is true for good and Err()
// says why. Derived contexts end no later than their parent.
//
// Work that blocks registers a callback with OnDone() to be woken when the
// context ends; deadlines are enforced by one shared timer thread, so a
// deadline fires the callbacks too and nobody has to poll.
//
// All methods are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/status.h"

namespace core {

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
struct Access;
}  // namespace detail

class Canceler;

class Context {
 public:
  // The context that never ends.
  static Context Background();

  // A context that ends when the returned Canceler is called or destroyed,
  // or when the parent ends.
  static std::pair<Context, Canceler> WithCancel(const Context& parent);

  // Like WithCancel, and also ends `timeout` from now (or at the parent's
  // deadline, if that comes first).
  static std::pair<Context, Canceler> WithTimeout(const Context& parent, Clock::duration timeout);

  // A context with two parents: it ends when either ends (with that one's
  // reason) or when the Canceler is called or destroyed; its deadline is
  // the earlier of theirs.
  static std::pair<Context, Canceler> Merged(const Context& a, const Context& b);

  bool Done() const;

  // Ok while running; "context canceled" (kCanceled) or
  // "context deadline exceeded" (kDeadline) once ended.
  Status Err() const;

  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d or until the context ends. True when the whole time passed
  // with the context still running.
  bool SleepFor(Clock::duration d) const;

  // A registration made by OnDone; dropping it unregisters the callback.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class Context;
    std::weak_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };

  // Runs fn once when the context ends (at once, on this thread, when it has
  // ended already). fn runs on whichever thread ends the context and must not
  // block; it must not drop its own Subscription.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

 private:
  friend struct detail::Access;
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;  // null: Background
};

// Ends its context when called or destroyed. Movable, not copyable.
class Canceler {
 public:
  Canceler() = default;
  Canceler(Canceler&&) noexcept = default;
  Canceler& operator=(Canceler&& o) noexcept {
    if (this != &o) {
      (*this)();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Canceler() { (*this)(); }
  void operator()();

 private:
  friend class Context;
  explicit Canceler(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// For a wait on cv that must also end with ctx: wakes cv's waiters, with
// mu held, when ctx ends. Make it before taking mu (when ctx has ended
// already, it takes mu at once on this thread) and keep it for the wait.
[[nodiscard]] Context::Subscription NotifyOnDone(const Context& ctx, std::mutex& mu,
                                                 std::condition_variable& cv);

}  // namespace core
