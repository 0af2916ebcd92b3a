/*
 * Lets coroutines wait in order for a permit. acquire() takes a free one at once or queues a
 * Waiter and suspends; releasing a QueuePermit goes through hand_on(), which wakes the oldest
 * waiter or raises the free count. Who owns a permit is decided by granted under the mutex, not by
 * the channel message.
 */
#include "quillmoor/runtime/queue_semaphore.h"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmoor::runtime {
namespace asio = boost::asio;

struct QueueSemaphore::Waiter {
  // Room for one message, so a grant sent before the receive starts is kept.
  explicit Waiter(const asio::any_io_executor& executor) : ready(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
  bool granted = false;  // under the state's mutex
};

void QueueSemaphore::State::hand_on() {
  if (queue.empty()) {
    ++free;
    return;
  }
  auto next = std::move(queue.front());
  queue.pop_front();
  next->granted = true;
  next->ready.try_send(boost::system::error_code{});
}

QueueSemaphore::QueueSemaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->free = permits; }

asio::awaitable<QueuePermit> QueueSemaphore::acquire() const {
  auto state = state_;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    if (state->free > 0 && state->queue.empty()) {
      --state->free;
      co_return QueuePermit(state);
    }
    waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    state->queue.push_back(waiter);
  }
  struct Guard {
    std::shared_ptr<State> state;
    std::shared_ptr<Waiter> waiter;
    bool taken = false;
    // Runs when the wait fails or the coroutine is destroyed: a permit granted but not taken goes
    // to the next waiter, otherwise this one leaves the queue.
    ~Guard() {
      if (taken) return;
      std::lock_guard lock(state->mutex);
      if (waiter->granted) {
        state->hand_on();
        return;
      }
      auto& q = state->queue;
      q.erase(std::remove(q.begin(), q.end(), waiter), q.end());
    }
  } guard{state, waiter};
  boost::system::error_code ec;
  co_await waiter->ready.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(state->mutex);
    // A grant that raced with a cancel still counts, so granted is checked and not ec. A throw
    // releases this lock before guard's destructor takes the same mutex.
    if (!waiter->granted) throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
    guard.taken = true;
  }
  co_return QueuePermit(state);
}

void QueuePermit::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->hand_on();
  }
  state_.reset();
}

}  // namespace quillmoor::runtime
