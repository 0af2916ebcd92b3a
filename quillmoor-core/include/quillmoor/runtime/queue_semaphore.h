#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace quillmoor::runtime {

class QueuePermit;

// A counting semaphore that callers wait on, served strictly in the order
// they began to wait. A waiter that gives up (its coroutine is cancelled or
// dropped) leaves the queue; a permit handed to it just then passes on to the
// next waiter. Copies share the same permits; safe from any thread.
class QueueSemaphore {
 public:
  explicit QueueSemaphore(std::size_t permits);

  // Waits for a permit. Bound the wait by racing it against a timer.
  boost::asio::awaitable<QueuePermit> acquire() const;

 private:
  friend class QueuePermit;
  struct Waiter;
  struct State {
    mutable std::mutex mutex;
    std::size_t free = 0;
    std::deque<std::shared_ptr<Waiter>> queue;
    // Gives one permit to the first waiter, or back to the free count.
    void hand_on();
  };
  std::shared_ptr<State> state_;
};

// One taken permit; handed to the next waiter (or freed) when dropped.
class QueuePermit {
 public:
  QueuePermit(QueuePermit&& other) noexcept : state_(std::move(other.state_)) {}
  QueuePermit& operator=(QueuePermit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueuePermit(const QueuePermit&) = delete;
  QueuePermit& operator=(const QueuePermit&) = delete;
  ~QueuePermit() { release(); }

  void release();

 private:
  friend class QueueSemaphore;
  explicit QueuePermit(std::shared_ptr<QueueSemaphore::State> state) : state_(std::move(state)) {}
  std::shared_ptr<QueueSemaphore::State> state_;
};

}  // namespace quillmoor::runtime
