#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

// The one native session as one session holds it. A session past its loop
// (its page gone, or ending for another reason) says so, and a page of the
// same origin may then wait for it to end instead of being refused: a
// reloaded page asks again before its old session has cleaned up. Dropping
// the hold frees the session and wakes the waiters.
class SessionHold {
 public:
  struct Holder {
    std::mutex mutex;
    std::optional<std::string> origin;  // of the session that holds the permit
    bool ending = false;
  };
  SessionHold(runtime::Permit permit, std::shared_ptr<Holder> holder, runtime::Revision freed)
      : permit_(std::move(permit)), holder_(std::move(holder)), freed_(std::move(freed)) {}
  SessionHold(SessionHold&&) noexcept = default;
  SessionHold& operator=(SessionHold&&) = delete;
  SessionHold(const SessionHold&) = delete;
  ~SessionHold();

  void ending() const;

 private:
  std::optional<runtime::Permit> permit_;
  std::shared_ptr<Holder> holder_;
  runtime::Revision freed_;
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
  // The same for a session of `origin`, which others may then wait for. When
  // the session is taken, `ending` tells whether its holder is a session of
  // the same origin that is ending (one look, so no hold dropped between
  // the two answers is missed).
  // `same_origin`, when given, tells whether the holder is of that origin at all.
  std::optional<SessionHold> try_session(std::string_view origin, bool& ending, bool* same_origin = nullptr) const;
  // Bumped whenever a session hold is dropped.
  const runtime::Revision& session_freed() const noexcept { return freed_; }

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
  std::shared_ptr<SessionHold::Holder> holder_ = std::make_shared<SessionHold::Holder>();
  runtime::Revision freed_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  runtime::Revision stop_;
};

}  // namespace quillmoor
