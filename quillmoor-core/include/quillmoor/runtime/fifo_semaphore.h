#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace quillmoor::runtime {

// A counting semaphore that waiting tasks queue on: permits go to requests in
// the order they were made. Copies share the same permits; safe from any thread.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::size_t permits);

  class Ticket;
  // Queues a request; its `granted` completes once a permit is its own.
  Ticket request(const boost::asio::any_io_executor& executor) const;
  std::size_t available() const;

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : signal(executor, 1) {}
    bool granted = false;
    Signal signal;
  };
  struct State {
    std::mutex mutex;
    std::size_t free;
    std::deque<std::shared_ptr<Waiter>> queue;
    void release_locked();
  };
  std::shared_ptr<State> state_;
};

// One request for a permit. Dropping it gives the request up, or gives the
// permit back when it was granted, so the next request in line gets it.
class FifoSemaphore::Ticket {
 public:
  Ticket(Ticket&& other) noexcept = default;
  Ticket& operator=(Ticket&& other) noexcept;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { reset(); }

  // Completes when the permit is granted (at once when it already is).
  boost::asio::awaitable<void> granted();
  // Gives up the request or the permit now.
  void reset();

 private:
  friend class FifoSemaphore;
  Ticket(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter)
      : state_(std::move(state)), waiter_(std::move(waiter)) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace quillmoor::runtime
