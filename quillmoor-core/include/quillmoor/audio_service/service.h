#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quillmoor/audio_service/files.h"
#include "quillmoor/audio_service/worker_threads.h"
#include "quillmoor/base/error.h"
#include "quillmoor/runtime/semaphore.h"
#include "quillmoor/runtime/watched.h"

namespace quillmoor {

class Core;

// The audio service held by Core for the life of the app: the WAV file
// store, the one audio session of the app, the status the window shows, the
// microphone prompt and the stop signal of the window's stop command.
class Audio {
 public:
  // How long the user has to answer a microphone prompt.
  static constexpr auto kPromptLifetime = std::chrono::seconds(120);
  // The longest a waiting worker goes without looking at its stop signals.
  static constexpr auto kPoll = std::chrono::milliseconds(100);

  static Result<std::shared_ptr<Audio>> create(const std::filesystem::path& settings_dir);

  Audio(const Audio&) = delete;
  Audio& operator=(const Audio&) = delete;
  // Joins the workers first: they use the rest.
  ~Audio();

  // The status with "request": {"id","origin"} of a waiting prompt, or null.
  nlohmann::json snapshot() const;

  // Parks a prompt for the window and waits for the user's answer.
  Status approve_recording(std::string_view worker_key, const Core& core, std::string_view origin,
                           std::string_view token_hash, const std::atomic<bool>& stop);
  // The window's answer; "Access denied" unless that prompt waits.
  Status decide(std::string_view prompt_id, bool allow);
  // Answers no to the prompt of that worker, if one waits.
  void cancel_for(std::string_view worker_key);
  // Answers no to any waiting prompt.
  void cancel_prompt();

  // The status object; replaced whole or one key at a time.
  void set_status(nlohmann::json status);
  void set_recording_flag(bool recording);

  runtime::Revision stop;  // every audio socket and worker ends when it moves
  Files files;
  runtime::Semaphore session_permit{1};
  // The session permit's holder, by its worker's stop flag (cleared before
  // that flag goes). A holder told to stop is a closed page's session whose
  // worker has yet to let go: a reloaded page's "session.create" waits for it.
  void hold_session(const std::atomic<bool>* stop);
  bool holder_stopping() const;
  // The audio sockets' worker threads; the core joins them before it goes.
  WorkerThreads workers;

 private:
  struct Answer;
  struct Prompt {
    std::shared_ptr<Answer> answer;
    std::string id;
    std::string origin;
    std::string key;
  };
  explicit Audio(Files files);
  static void deliver(Prompt& prompt, bool allow);

  mutable std::mutex status_mutex_;
  mutable std::mutex holder_mutex_;
  const std::atomic<bool>* holder_ = nullptr;
  nlohmann::json status_;
  mutable std::mutex prompt_mutex_;
  std::optional<Prompt> prompt_;
};

}  // namespace quillmoor
