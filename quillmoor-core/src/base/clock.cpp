/*
 * Gives the rest of the code its time through the Clock interface, as a monotonic time and a wall
 * time. The system clock is one shared, stateless object; a ManualClock starts at the real time
 * and then stands still until advance() moves both times.
 */
#include "quillmoor/base/clock.h"

namespace quillmoor {
namespace {

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

ManualClock::ManualClock() : mono_(std::chrono::steady_clock::now()), wall_(std::chrono::system_clock::now()) {}

MonoTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

WallTime ManualClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

// Both times move under one lock, so a reader never sees half of a step.
void ManualClock::advance(std::chrono::steady_clock::duration by) {
  std::lock_guard lock(mutex_);
  mono_ += by;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
}

}  // namespace quillmoor
