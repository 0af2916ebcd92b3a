/*
 * Holds the service state as one JSON value, read as copies and changed in place under a mutex.
 */
#include "quillmoor/app/app_state.h"

namespace quillmoor::app {

ServiceState::ServiceState() : s_(std::make_shared<Shared>()) {
  s_->value = {{"error", nullptr}, {"ipv6", false}, {"running", false}};
}

nlohmann::json ServiceState::get() const {
  std::lock_guard lock(s_->mutex);
  return s_->value;
}

// The mutex is held while write runs, so calling get() or update() inside it would deadlock.
void ServiceState::update(const std::function<void(nlohmann::json&)>& write) const {
  std::lock_guard lock(s_->mutex);
  write(s_->value);
}

}  // namespace quillmoor::app
