/*
 * Gives out permits in request order through tickets. request() queues a waiter or grants it at
 * once, granted() suspends until the signal comes, and reset() gives the permit back or leaves the
 * queue. The state's mutex guards the count, the queue and the granted flags.
 */
#include "quillmoor/runtime/fifo_semaphore.h"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

namespace quillmoor::runtime {

FifoSemaphore::FifoSemaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->free = permits; }

void FifoSemaphore::State::release_locked() {
  if (queue.empty()) {
    ++free;
    return;
  }
  // The permit passes straight to the oldest waiter and free stays unchanged, so a newcomer cannot
  // take it in between.
  auto next = std::move(queue.front());
  queue.pop_front();
  next->granted = true;
  next->signal.try_send(boost::system::error_code{});
}

FifoSemaphore::Ticket FifoSemaphore::request(const boost::asio::any_io_executor& executor) const {
  auto waiter = std::make_shared<Waiter>(executor);
  std::lock_guard lock(state_->mutex);
  if (state_->free > 0 && state_->queue.empty()) {
    --state_->free;
    waiter->granted = true;
    waiter->signal.try_send(boost::system::error_code{});
  } else {
    state_->queue.push_back(waiter);
  }
  return Ticket(state_, std::move(waiter));
}

std::size_t FifoSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

FifoSemaphore::Ticket& FifoSemaphore::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

boost::asio::awaitable<void> FifoSemaphore::Ticket::granted() {
  co_await waiter_->signal.async_receive(boost::asio::use_awaitable);
}

void FifoSemaphore::Ticket::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // A permit may be granted before granted() is awaited, so the flag decides whether there is
    // one to hand on or only a place to give up.
    if (waiter_->granted) {
      state_->release_locked();
    } else {
      auto& q = state_->queue;
      q.erase(std::remove(q.begin(), q.end(), waiter_), q.end());
    }
  }
  state_.reset();
  waiter_.reset();
}

}  // namespace quillmoor::runtime
