#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/ring.h"
#include "strandel/audio_fx/gain_pan.h"
#include "strandel/audio_fx/track_chain.h"
#include "strandel/model.h"

// The voices and track buses that make the player's sound, rendered block by
// block: by the output callback live, directly by the export.
namespace player::audio {

using Clock = std::chrono::steady_clock;

// A voice's decode thread: dropping the handle tells the thread to stop and
// joins it (it looks at the stop between packets).
class AudioDecoder {
 public:
  AudioDecoder(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Ring> ring, std::thread thread)
      : stop_(std::move(stop)), ring_(std::move(ring)), thread_(std::move(thread)) {}
  AudioDecoder(AudioDecoder&&) noexcept = default;
  AudioDecoder& operator=(AudioDecoder&& other) noexcept {
    if (this != &other) {
      end();
      stop_ = std::move(other.stop_);
      ring_ = std::move(other.ring_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~AudioDecoder() { end(); }
  // Whether dropping this handle has a thread to join.
  bool running() const { return thread_.joinable(); }

 private:
  void end() {
    if (stop_) stop_->store(true);
    if (stop_ && ring_) ring_->wake();
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<Ring> ring_;
  std::thread thread_;
};

// One audible clip.
struct Voice {
  std::string key;
  strandel::audio_fx::GainPan gain_pan{1, 0};
  std::shared_ptr<Ring> ring;
  std::uint64_t start = 0;  // output frames; the voice sounds in [start, end)
  std::uint64_t end = 0;
  std::size_t bus = 0;
  std::optional<AudioDecoder> decoder;
};

// One audible track.
struct TrackBus {
  static constexpr std::size_t kInitialSamples = 16384;

  TrackBus(std::string id, strandel::audio_fx::TrackChain chain,
           std::optional<strandel::model::AudioProcessingChain> copy, float gain, float pan)
      : id(std::move(id)),
        chain(std::move(chain)),
        buffer(kInitialSamples, 0.0f),
        chain_copy(std::move(copy)),
        gain_pan(gain, pan) {}

  std::string id;
  strandel::audio_fx::TrackChain chain;
  std::vector<float> buffer;  // interleaved stereo, all zeros between buffers
  std::optional<strandel::model::AudioProcessingChain> chain_copy;
  strandel::audio_fx::GainPan gain_pan;
};

class Mixer {
 public:
  // Scratch and bus buffers hold at least this many frames, so that the
  // callback never allocates for device buffers up to this size.
  static constexpr std::size_t kMinFrames = 8192;
  static constexpr auto kWarmUp = std::chrono::milliseconds(250);

  Mixer();

  // Fills `out` (interleaved stereo, 2 × n samples) and, when running,
  // advances the play position by n.
  void render(std::span<float> out);

  // Waits until the voices covering the following `frames` have sound, each
  // at most until `limit` from now has passed.
  void wait_ready(std::uint64_t frames, std::chrono::nanoseconds limit);

  std::vector<Voice> voices;
  std::vector<TrackBus> buses;
  std::optional<Clock::time_point> warm_up_end;
  std::uint64_t position = 0;
  bool running = false;
  // New buses' chains start like an export's.
  bool export_chains = false;
  // Wait for a ring its decode thread is filling instead of skipping the
  // voice for this block: an offline render has no deadline, and a skipped
  // block would be a gap in the written sound.
  bool wait_for_rings = false;

 private:
  // True while warm-up keeps the output silent.
  bool warming_up();

  std::vector<float> mix_;
  std::vector<float> mono_;
};

}  // namespace player::audio
