/*
 * Counts permits with an atomic and does not wait: try_acquire() gives nothing when none is free,
 * and Permit::release() returns its permit once, then drops its state so that a second call does
 * nothing.
 */
#include "quillmoor/runtime/semaphore.h"

namespace quillmoor::runtime {

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->capacity = permits;
  state_->free = permits;
}

std::optional<Permit> Semaphore::try_acquire() const {
  std::size_t free = state_->free.load(std::memory_order_relaxed);
  // A failed exchange reloads free, so zero is checked again and the count cannot wrap below it.
  do {
    if (free == 0) return std::nullopt;
  } while (!state_->free.compare_exchange_weak(free, free - 1, std::memory_order_acquire, std::memory_order_relaxed));
  return Permit(state_);
}

std::size_t Semaphore::available() const { return state_->free.load(std::memory_order_acquire); }

void Permit::release() {
  if (!state_) return;
  state_->free.fetch_add(1, std::memory_order_release);
  state_.reset();
}

}  // namespace quillmoor::runtime
