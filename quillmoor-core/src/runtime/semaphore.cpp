#include "quillmoor/runtime/semaphore.h"

namespace quillmoor::runtime {

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->capacity = permits;
  state_->free = permits;
}

std::optional<Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (state_->free == 0) return std::nullopt;
  --state_->free;
  return Permit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

void Permit::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->free;
  }
  state_.reset();
}

}  // namespace quillmoor::runtime
