#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace quillmoor {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Where the core reads time: the monotonic clock for lifetimes and rate
// windows, the wall clock for the expiry shown to pages.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wall() const = 0;
};

// The operating system's clocks.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told; lets lifetimes be tested without sleeping.
class ManualClock final : public Clock {
 public:
  ManualClock();
  MonoTime now() const override;
  WallTime wall() const override;
  // Moves both clocks forward together.
  void advance(std::chrono::steady_clock::duration by);

 private:
  mutable std::mutex mutex_;
  MonoTime mono_;
  WallTime wall_;
};

}  // namespace quillmoor
