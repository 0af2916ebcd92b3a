/*
 * Hands out session holds and running marks as objects whose destructors undo them, so an early
 * return cannot leave either set. try_session() takes the permit and records the origin in the
 * shared holder; the SessionHold it returns clears both when destroyed and bumps freed_ to
 * announce it. stop() ends nothing itself, it only bumps stop_.
 */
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
    // The mark held until now is cleared first, or its flag would stay true with no guard left to
    // reset it.
    if (flag_) flag_->store(false);
    flag_ = std::move(other.flag_);
  }
  return *this;
}

RunningGuard::~RunningGuard() {
  if (flag_) flag_->store(false);
}

SessionHold::~SessionHold() {
  if (!holder_) return;  // moved from
  {
    // Under the holder's lock, so that a look sees the permit and its holder agree.
    std::lock_guard lock(holder_->mutex);
    holder_->origin.reset();
    holder_->ending = false;
    permit_.reset();
  }
  // Bumped after the lock is released, so that a woken caller can take the same mutex in
  // try_session() at once.
  freed_.bump();
}

void SessionHold::ending() const {
  {
    std::lock_guard lock(holder_->mutex);
    holder_->ending = true;
  }
  freed_.bump();  // a reloaded page waiting on its old session looks again
}

std::optional<SessionHold> Player::try_session(std::string_view origin, bool& ending, bool* same_origin) const {
  std::lock_guard lock(holder_->mutex);
  auto permit = permit_.try_acquire();
  if (!permit) {
    const bool mine = holder_->origin == origin;
    // Only the origin that holds the session learns that it is ending: while "a" holds it, a call
    // for "b" gets false.
    ending = holder_->ending && mine;
    if (same_origin) *same_origin = mine;
    return std::nullopt;
  }
  ending = false;
  if (same_origin) *same_origin = false;
  holder_->origin = std::string(origin);
  holder_->ending = false;
  return std::optional<SessionHold>(std::in_place, std::move(*permit), holder_, freed_);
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
