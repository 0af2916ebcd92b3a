#include "quillmoor/player/state.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

namespace quillmoor {

RunningGuard::RunningGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {
  if (flag_) flag_->store(true);
}

RunningGuard& RunningGuard::operator=(RunningGuard&& other) noexcept {
  if (this != &other) {
    if (flag_) flag_->store(false);
    flag_ = std::move(other.flag_);
  }
  return *this;
}

RunningGuard::~RunningGuard() {
  if (flag_) flag_->store(false);
}

Player::Player(std::optional<std::filesystem::path> helper) : helper_(std::move(helper)) {}

// Asked for every status answer: one stat, no path object.
bool Player::available() const {
  struct stat st{};
  return helper_ && ::stat(helper_->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

nlohmann::json Player::status() const {
  nlohmann::json out = nlohmann::json::object();
  out["available"] = available();
  out["compositions"] = true;
  out["export"] = true;
  out["ok"] = true;
  out["preview"] = true;
  out["running"] = running();
  out["started"] = false;
  return out;
}

void Player::stop() const { stop_.bump(); }

RunningGuard Player::mark_running() const { return RunningGuard(running_); }

}  // namespace quillmoor
