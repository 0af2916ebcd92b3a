/*
 * Counts blocking work between begin and end under one mutex, and lets wait_idle sleep until that
 * count is zero.
 */
#include "quillmoor/http/blocking_tasks.h"

namespace quillmoor::http {

void BlockingTasks::begin() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void BlockingTasks::end() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void BlockingTasks::wait_idle() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // The predicate is tested before sleeping, so with nothing running this returns at once.
  idle_.wait(lock, [this] { return running_ == 0; });
  --waiting_;
}

std::size_t BlockingTasks::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t BlockingTasks::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace quillmoor::http
