#include "quillmoor/player/state.h"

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

bool Player::available() const {
  if (!helper_) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(*helper_, ec) && !ec;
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
