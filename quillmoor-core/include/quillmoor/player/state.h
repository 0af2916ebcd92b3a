#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "quillmoor/runtime/semaphore.h"
#include "quillmoor/runtime/watched.h"

namespace quillmoor {

// Clears a session's "running" flag when dropped, on every way out of the
// session. It keeps its own reference to the flag, so the flag cannot stay
// set after the session and its process handle are gone.
class RunningGuard {
 public:
  explicit RunningGuard(std::shared_ptr<std::atomic<bool>> flag);
  RunningGuard(RunningGuard&& other) noexcept = default;
  RunningGuard& operator=(RunningGuard&& other) noexcept;
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
  ~RunningGuard();

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The app-wide state of the native player link: where the player program is,
// the one-session permit, whether a player process runs, and the stop
// counter whose every bump ends every session. Built once by the core and
// kept for the program's life; copies share everything.
class Player {
 public:
  // The player program as configuration resolved it; nothing when none was found.
  explicit Player(std::optional<std::filesystem::path> helper);

  // {"available","compositions","export","ok","preview","running","started"};
  // "available" is looked up anew on every call. Never fails.
  nlohmann::json status() const;
  // Its "available" member: a player program is configured and is a regular file.
  bool available() const;

  // Ends every running session: one bump of the stop counter.
  void stop() const;

  const std::optional<std::filesystem::path>& helper() const noexcept { return helper_; }

  // The one native session of the app: a permit while it is free, else nothing.
  std::optional<runtime::Permit> try_session() const { return permit_.try_acquire(); }

  // Sets "running" for a session whose player process has started.
  RunningGuard mark_running() const;
  bool running() const noexcept { return running_->load(); }

  // A session's own view of the stop counter, taken when it starts: bumps
  // made before do not concern it.
  runtime::Subscription subscribe_stop() const { return stop_.subscribe(); }
  // The counter itself, for event loops that register a callback.
  const runtime::Revision& stop_counter() const noexcept { return stop_; }

 private:
  std::optional<std::filesystem::path> helper_;
  runtime::Semaphore permit_{1};
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  runtime::Revision stop_;
};

}  // namespace quillmoor
