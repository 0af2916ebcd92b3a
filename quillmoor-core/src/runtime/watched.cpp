/*
 * Publishes a counter that bump() raises, and tells two kinds of listener: a Subscription compares
 * the counter with the value it last saw, and a Watcher keeps a callback registered until reset.
 * They share one state, which the handles keep alive.
 */
#include "quillmoor/runtime/watched.h"

#include <vector>

namespace quillmoor::runtime {

Revision::Revision() : state_(std::make_shared<State>()) {}

std::uint64_t Revision::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

void Revision::bump() const {
  std::vector<std::shared_ptr<std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->value;
    // Copied so that callbacks run without the mutex and may use this object themselves; one
    // already copied can still run after its Watcher is reset.
    callbacks.assign(state_->watchers.begin(), state_->watchers.end());
  }
  state_->changed.notify_all();
  for (auto& callback : callbacks) (*callback)();
}

Subscription Revision::subscribe() const {
  std::lock_guard lock(state_->mutex);
  // Starts from the current value, so only later bumps count as changes.
  return Subscription(state_, state_->value);
}

Watcher Revision::watch(std::function<void()> on_change) const {
  auto entry = std::make_shared<std::function<void()>>(std::move(on_change));
  std::lock_guard lock(state_->mutex);
  state_->watchers.push_back(entry);
  return Watcher(state_, std::move(entry));
}

bool Subscription::changed() const {
  std::lock_guard lock(state_->mutex);
  return state_->value != seen_;
}

std::uint64_t Subscription::mark_seen() {
  std::lock_guard lock(state_->mutex);
  seen_ = state_->value;
  return seen_;
}

void Subscription::wait() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->value != seen_; });
  // Bumps are merged: with 3 seen and 6 reached, one wait returns and the next blocks until 7.
  seen_ = state_->value;
}

bool Subscription::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_until(lock, deadline, [&] { return state_->value != seen_; })) return false;
  seen_ = state_->value;
  return true;
}

void Watcher::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->watchers.remove(entry_);
  }
  state_.reset();
  entry_.reset();
}

}  // namespace quillmoor::runtime
