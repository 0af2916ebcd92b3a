#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace quillmoor::runtime {

class Subscription;
class Watcher;

// A watched, only-increasing 64-bit value. Every bump wakes every waiting
// subscriber; bumps made while a subscriber is not waiting are not queued,
// its next wait returns at once. Copies share the same value; safe from any
// thread.
class Revision {
 public:
  Revision();

  std::uint64_t value() const;
  // Adds 1, wakes every waiter and runs every watcher's callback (outside the lock).
  void bump() const;
  // A subscriber that has seen the current value.
  Subscription subscribe() const;
  // Runs `on_change` after every bump until the returned handle is dropped.
  // The callback must be quick and must not block (it may post work elsewhere,
  // for example cancel a timer of an event loop).
  [[nodiscard]] Watcher watch(std::function<void()> on_change) const;

 private:
  friend class Subscription;
  friend class Watcher;
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t value = 0;
    std::list<std::shared_ptr<std::function<void()>>> watchers;
  };
  std::shared_ptr<State> state_;
};

// One task's view of a Revision: remembers the last value it saw.
class Subscription {
 public:
  // True when the value moved since this subscriber last looked.
  bool changed() const;
  // Marks the current value as seen and returns it.
  std::uint64_t mark_seen();
  std::uint64_t seen() const { return seen_; }

  // Wait until the value moves past the one last seen; then mark it seen.
  // The timed forms return false when the time ran out first.
  void wait();
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_until(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

 private:
  friend class Revision;
  Subscription(std::shared_ptr<Revision::State> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  std::shared_ptr<Revision::State> state_;
  std::uint64_t seen_;
};

// Keeps a callback registered with a Revision; dropping it unregisters.
class Watcher {
 public:
  Watcher() = default;
  Watcher(Watcher&&) noexcept = default;
  Watcher& operator=(Watcher&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      entry_ = std::move(other.entry_);
    }
    return *this;
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() { reset(); }
  // Unregisters; a callback already running on another thread may still finish.
  void reset();

 private:
  friend class Revision;
  Watcher(std::shared_ptr<Revision::State> state, std::shared_ptr<std::function<void()>> entry)
      : state_(std::move(state)), entry_(std::move(entry)) {}
  std::shared_ptr<Revision::State> state_;
  std::shared_ptr<std::function<void()>> entry_;
};

}  // namespace quillmoor::runtime
