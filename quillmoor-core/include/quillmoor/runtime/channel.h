#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "quillmoor/runtime/inbox.h"

namespace quillmoor::runtime {

// A bounded in-process queue between two coroutines of one strand. Closing
// it fails every later send and wakes waiting senders, while the receiver
// still gets what was already queued before it sees the end. Every wait also
// ends when the waiting coroutine is cancelled (as the loser of a race is).
// Not thread-safe: use it from its strand only.
template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  Channel(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : capacity_(capacity), readable_(executor), writable_(executor) {}

  // Waits for room until `deadline`; false when nothing was put: the channel
  // is closed, the time ran out or the wait was cancelled.
  boost::asio::awaitable<bool> send(T value, Clock::time_point deadline = Clock::time_point::max()) {
    while (!closed_ && items_.size() >= capacity_) {
      if (Clock::now() >= deadline) co_return false;
      co_await wait_until(writable_, deadline);
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
    }
    if (closed_) co_return false;
    items_.push_back(std::move(value));
    readable_.cancel();
    co_return true;
  }

  // The next value; nothing once the channel is closed and empty, or when
  // the wait was cancelled.
  boost::asio::awaitable<std::optional<T>> receive() {
    while (items_.empty() && !closed_) {
      co_await wait_until(readable_, Clock::time_point::max());
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
    }
    if (items_.empty()) co_return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    writable_.cancel();
    co_return value;
  }

  // A receive would not wait.
  bool ready() const { return !items_.empty() || closed_; }
  bool closed() const { return closed_; }

  void close() {
    closed_ = true;
    readable_.cancel();
    writable_.cancel();
  }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  boost::asio::steady_timer readable_;  // cancelled when a value arrives or the channel closes
  boost::asio::steady_timer writable_;  // cancelled when room is made or the channel closes
};

}  // namespace quillmoor::runtime
