#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "quillmoor/audio/mixer/mixer.h"
#include "quillmoor/audio_service/files.h"
#include "quillmoor/audio_service/commands.h"
#include "quillmoor/audio_service/queue.h"
#include "quillmoor/core/core.h"
#include "quillmoor/runtime/semaphore.h"

namespace quillmoor {

// Asks the worker for a "state" and/or a "meters" event.
struct Tick {
  bool state = false;
  bool meters = false;
};

// One entry of a worker's command queue: a checked request, or a tick.
using Command = std::variant<audio_protocol::Checked, Tick>;

// Seams for tests; production code leaves them empty.
struct WorkerSeams {
  // Builds the worker's engine; empty means the machine's own audio host.
  std::function<std::unique_ptr<audio::AudioMixer>()> make_mixer;
  // Replaces the recording limit (Worker::kRecordingLimit).
  std::optional<std::chrono::steady_clock::duration> recording_limit{};
};

// One authenticated audio socket's worker: a thread of its own that owns an
// engine and at most one audio session and executes the socket's requests
// one at a time. Dropping the handle sets `stop` and closes both queues; the
// thread then ends by itself within 100 ms. The audio service owns the
// thread (Audio::workers) and the core joins it before it goes.
class Worker {
 public:
  static constexpr std::size_t kQueueSize = 32;
  // The most events of ticks that wait in the event queue: the rest of it
  // stays free for replies.
  static constexpr std::size_t kTickRoom = kQueueSize / 2;
  static constexpr auto kRecordingLimit = std::chrono::seconds(600);
  static constexpr auto kPoll = std::chrono::milliseconds(100);
  static constexpr std::size_t kMaxTracks = 64;
  static constexpr std::uint64_t kDecodedBudget = 536870912;  // 512 MiB

  static Result<Worker> start(Core core, std::string origin, std::string token_hash, WorkerSeams seams = {});

  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&&) noexcept = default;
  ~Worker();

  audio_queue::Sender<Command> commands;         // never waited on: full or closed refuses
  // Replies and events; closes when the thread ends. Events of ticks are
  // left out while kTickRoom of them wait; replies wait for room.
  audio_queue::Receiver<nlohmann::json> events;
  std::string key;                               // names this worker to the microphone prompt
  std::shared_ptr<std::atomic<bool>> stop;

  // The service side of one audio session, owned by the worker thread.
  struct Session {
    using LoadKey = std::tuple<std::string, std::string, int, int>;  // track, request type, note, layer

    std::optional<std::string> id;  // the engine's session id
    std::optional<runtime::Permit> permit;
    // A recording and the file it writes into. At the time limit the worker
    // stops it and keeps the engine's answer until "recording.stop".
    struct Recording {
      TempWav file;
      MonoTime started;
      std::optional<std::expected<audio::RecordingResult, std::string>> stopped;
    };
    std::optional<Recording> recording;
    std::set<std::string> tracks;
    std::map<std::string, std::string> kinds;  // synthesizer tracks only
    std::map<LoadKey, std::shared_ptr<const File>> loaded;

    void close(audio::AudioMixer& mixer, const Core& core);
    // Stops a recording that has run past `limit`; the take waits for
    // "recording.stop".
    void stop_recording_at_limit(audio::AudioMixer& mixer, const Core& core,
                                 std::chrono::steady_clock::duration limit);
  };

 private:
  Worker(audio_queue::Sender<Command> commands, audio_queue::Receiver<nlohmann::json> events, std::string key,
         std::shared_ptr<std::atomic<bool>> stop)
      : commands(std::move(commands)), events(std::move(events)), key(std::move(key)), stop(std::move(stop)) {}
};

// What a command's handler runs with on the worker's thread.
struct audio_protocol::Call {
  Worker::Session& session;
  audio::AudioMixer& mixer;
  const Core& core;
  const std::string& origin;
  const std::string& token_hash;
  const std::string& key;  // the worker's, for the microphone prompt
  const std::atomic<bool>& stop;
};

}  // namespace quillmoor
