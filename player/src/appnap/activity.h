#pragma once

#include <cstddef>
#include <string>

// Keeps the system from napping the player while it streams with its window
// hidden. This platform naps nothing, so an activity only counts itself;
// the count shows that exactly one is held while streaming.
namespace player::appnap::imp {

class Activity {
 public:
  static Activity begin(const std::string& reason);
  Activity(Activity&& other) noexcept;
  Activity& operator=(Activity&& other) noexcept;
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
  // Ends the activity.
  ~Activity();

  const std::string& reason() const { return reason_; }
  // Activities begun and not yet ended in this process.
  static std::size_t held();

 private:
  explicit Activity(std::string reason);
  std::string reason_;
  bool live_ = false;
};

}  // namespace player::appnap::imp
