#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixer.h"
#include "media/resolver.h"
#include "strandel/model.h"
#include "strandel/timeline.h"

// Keeps a mixer's voices and buses in step with the timeline and feeds each
// voice from its own "audio-decode" thread.
namespace player::audio {

inline constexpr double kLookAhead = 1.5;

// What a voice's decode thread is told.
struct DecoderConfig {
  std::uint64_t first_frame = 0;  // output frame from which samples go into the ring
  double source_position = 0;     // seconds in the file where decoding starts
  double speed = 1;
  std::uint32_t rate = 48000;
  bool preserve_pitch = true;
};

// The identity of a voice: any change of position, length, trim, speed,
// pitch mode, file or track makes a new one.
std::string voice_key(const strandel::timeline::Voice& voice);

// Places decoded samples in a ring at the output frame where they belong,
// dropping those before the first frame.
class Placer {
 public:
  Placer(std::shared_ptr<Ring> ring, std::uint64_t first_frame) : ring_(std::move(ring)), first_(first_frame) {}

  void start(std::int64_t base_frame) {
    started_ = true;
    base_ = base_frame;
  }
  bool started() const { return started_; }
  void emit(std::span<const float> stereo);

 private:
  std::shared_ptr<Ring> ring_;
  std::uint64_t first_;
  bool started_ = false;
  std::int64_t base_ = 0;
  std::uint64_t emitted_ = 0;
};

// The decode thread's body; an error message when it fails.
std::optional<std::string> run(const std::filesystem::path& path, const DecoderConfig& config,
                               const std::atomic<bool>& stop, const std::shared_ptr<Ring>& ring);

// Starts the "audio-decode" thread of one voice, for its AudioDecoder to
// own; nothing when the thread cannot be started.
std::optional<std::thread> start_decoder(const DecoderConfig& config, const std::filesystem::path& path,
                                         std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Ring> ring);

// The changes one sync makes, prepared without the mixer's lock: new buses
// and voices are built (rings made, threads started) beforehand, so that
// applying them only moves values. What the mixer let go is kept here and
// freed when this is dropped, after the lock is released.
class VoiceSync {
 public:
  // Reads only what the main thread alone writes (keys, ids, chain copies);
  // `position` is the mixer's play position.
  static VoiceSync prepare(const Mixer& mixer, std::uint64_t position, const strandel::model::Project& project,
                           const media::Resolver& resolver, std::uint32_t rate, std::vector<std::string>& offline,
                           double t, double look_ahead);
  // Under the mixer's lock.
  void apply(Mixer& mixer);
  // After apply: whether a voice that left has a decode thread still to join.
  bool ends_decoders() const;

 private:
  struct BusPlan {
    std::optional<std::size_t> old;                      // index of the bus kept
    std::optional<TrackBus> fresh;                       // or the new one
    std::optional<strandel::model::AudioProcessingChain> update;  // a changed chain
    bool chain_changed = false;
    float gain = 1;
    float pan = 0;
  };
  struct VoicePlan {
    std::optional<std::size_t> old;  // index of the voice kept
    std::optional<Voice> fresh;
    std::size_t bus = 0;
    float gain = 1;
    float pan = 0;
  };
  std::vector<BusPlan> buses_;
  std::vector<VoicePlan> voices_;
  std::vector<TrackBus> next_buses_;
  std::vector<Voice> next_voices_;
};

// Both steps at once, for a mixer that belongs to the caller alone (the export).
void sync_voices(Mixer& mixer, const strandel::model::Project& project, const media::Resolver& resolver,
                 std::uint32_t rate, std::vector<std::string>& offline, double t, double look_ahead);

}  // namespace player::audio
