/*
 * Counts the activities alive in the process: each live object adds one to a shared atomic, and
 * moving hands that one over, so it is given back exactly once.
 */
#include "appnap/activity.h"

#include <atomic>
#include <utility>

namespace player::appnap::imp {
namespace {
std::atomic<std::size_t> g_held{0};
}

Activity::Activity(std::string reason) : reason_(std::move(reason)), live_(true) { ++g_held; }

Activity Activity::begin(const std::string& reason) { return Activity(reason); }

Activity::Activity(Activity&& other) noexcept
    : reason_(std::move(other.reason_)), live_(std::exchange(other.live_, false)) {}

Activity& Activity::operator=(Activity&& other) noexcept {
  if (this != &other) {
    // The activity held so far ends before the new one is taken over.
    if (live_) --g_held;
    reason_ = std::move(other.reason_);
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

Activity::~Activity() {
  if (live_) --g_held;
}

std::size_t Activity::held() { return g_held.load(); }

}  // namespace player::appnap::imp
