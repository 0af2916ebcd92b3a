#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixer.h"
#include "audio/voices.h"
#include "media/resolver.h"
#include "quillmoor/audio/host/audio_host.h"
#include "strandel/model.h"

// The player's sound on the default output device.
namespace player::audio {

struct OutputShared {
  std::string device_name;
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
  std::mutex mutex;  // the mixer lock; the callback only tries it
  Mixer mixer;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> latency_us{0};
};

// The output callback: renders the mixer as stereo and maps it onto the
// device's channels. It allocates nothing for buffers up to the mixer's
// minimum and never waits for the main thread.
class OutputCallback {
 public:
  OutputCallback(std::shared_ptr<OutputShared> shared, std::uint32_t channels, std::size_t buffer_frames);
  void operator()(float* samples, std::size_t count, const quillmoor::audio::host::OutputTiming& timing);

 private:
  std::shared_ptr<OutputShared> shared_;
  std::size_t channels_;
  std::vector<float> scratch_;
};

class AudioOut {
 public:
  // The default output device of the machine's audio host; none (with a
  // warning saying why) when no output opens.
  static std::optional<AudioOut> open();
  static std::optional<AudioOut> open(quillmoor::audio::host::Host& host);

  AudioOut(AudioOut&&) noexcept = default;
  AudioOut& operator=(AudioOut&&) noexcept = default;
  ~AudioOut();

  // Stops the mixer and drops every voice; the buses stay.
  void stop();
  std::size_t voice_count() const;

  // Playback begins at x seconds: the clock reads x until the output renders
  // again, and the mixer warms up before it sounds.
  void start(double x);
  // The voices follow the timeline at x seconds. The voices that left come
  // back when a decode thread of theirs is still to be joined, for the caller
  // to end where a slow read holds nobody.
  std::optional<VoiceSync> sync(const strandel::model::Project& project, const media::Resolver& resolver,
                                std::vector<std::string>& offline, double x);
  // The clock while playing: what is heard now, in seconds.
  double time() const;

  const std::string& device_name() const { return shared_->device_name; }
  std::uint32_t sample_rate() const { return shared_->rate; }
  std::uint64_t frames() const { return shared_->frames.load(); }
  std::uint64_t latency_us() const { return shared_->latency_us.load(); }

  // The window title's audio part.
  std::string title_part() const;

  // What the callback shares with the main thread.
  using Shared = OutputShared;
  Shared& shared() { return *shared_; }
  const std::shared_ptr<Shared>& shared_ptr() const { return shared_; }

 private:
  AudioOut() = default;

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<quillmoor::audio::host::Stream> stream_;
};

// The output opened on its own thread ("audio-open"): probing a sound stack
// can take a second, which the window and GPU set-up need not wait for. The
// loop asks for the outcome without waiting.
class Opening {
 public:
  using Host = std::function<std::shared_ptr<quillmoor::audio::host::Host>()>;
  // Opens the default output of `host` (the machine's when empty), then
  // calls `done` on the thread. Null when no thread could be started: the
  // caller opens it itself.
  static std::unique_ptr<Opening> start(std::function<void()> done, Host host = {});
  // Joins the thread: once the open has come back.
  ~Opening();
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  // The outcome once the open has come back, taken once: the output, or
  // none when no device opened. Nothing while it runs.
  std::optional<std::optional<AudioOut>> take();

 private:
  Opening() = default;
  std::mutex mutex_;
  bool done_ = false;
  std::optional<AudioOut> out_;
  std::thread thread_;
};

}  // namespace player::audio
