#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quillmoor/audio/effects/fx_chain.h"
#include "quillmoor/audio/mixer/spsc_ring.h"
#include "quillmoor/audio/synths/instrument_slot.h"

namespace quillmoor::audio {

struct TrackData {
  std::string id;
  std::vector<float> clip;
  // Built with the track, outside the state lock; never null for a live track.
  std::unique_ptr<effects::FxChain> fx;
  // Present on a synthesizer track; built and freed outside the state lock.
  std::unique_ptr<synths::InstrumentSlot> instrument;
  double pitch = 0.0;
  std::uint64_t start_frame = 0;
  float volume = 1.0f;
  float pan = 0.0f;
  float meter_peak = 0.0f;
  float meter_sum_sq = 0.0f;
  std::uint32_t meter_count = 0;
  bool reverse = false;
  bool mute = false;
  bool solo = false;
  // The track's effects still sound after its source went quiet (a clip
  // ended, the transport stopped, a live note was released); they run on
  // silence until `quiet_frames` reaches the chain's end.
  bool ringing = false;
  std::size_t quiet_frames = 0;
  // volume × cos θ and volume × sin θ of the equal-power pan, kept in step
  // with `volume` and `pan` so the callback does no trigonometry.
  float gain_l = 0.70710677f;
  float gain_r = 0.70710677f;
  // 2^(pitch / 12), kept in step with `pitch`.
  double rate = 1.0;

  // Recomputes gain_l, gain_r and rate after volume, pan or pitch changed.
  void update_derived();
};

// The recorder's hand-over: the side holding the state lock offers, the
// writer thread takes. Offers never wait.
struct RecordingChannel {
  explicit RecordingChannel(std::size_t capacity) : ring(capacity) {}
  SpscRing ring;
  std::atomic<bool> sender_closed{false};
  std::atomic<bool> receiver_closed{false};
};

struct RecordingShared {
  std::atomic<std::uint32_t> frames{0};
  std::atomic<bool> overflow{false};
  std::atomic<bool> limit_reached{false};
  // The file could not be completed: what it holds is not a valid WAV.
  std::atomic<bool> incomplete{false};
  std::atomic<std::uint64_t> written{0};
};

struct RecordingSlot {
  std::shared_ptr<RecordingChannel> samples;
  std::string track_id;
  std::string path;
  std::shared_ptr<RecordingShared> shared;
  std::thread writer;
};

// Fixed-capacity first-in first-out queue that drops its oldest sample when full.
class MonitorQueue {
 public:
  explicit MonitorQueue(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }
  bool empty() const { return size_ == 0; }
  void clear() { head_ = size_ = 0; }
  void push_dropping_oldest(float v) {
    if (size_ == slots_.size()) {
      head_ = (head_ + 1) % slots_.size();
      --size_;
    }
    slots_[(head_ + size_) % slots_.size()] = v;
    ++size_;
  }
  bool pop(float& v) {
    if (size_ == 0) return false;
    v = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return true;
  }

 private:
  std::vector<float> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct MixerState {
  explicit MixerState(std::uint32_t rate) : monitor_queue(rate / 20), sample_rate(rate) {}

  std::optional<RecordingSlot> recording;
  std::vector<TrackData> tracks;
  std::unordered_map<std::string, std::size_t> track_index;
  MonitorQueue monitor_queue;
  std::uint64_t position = 0;
  std::uint32_t sample_rate;
  bool playing = false;
  bool monitor = false;
  float master_peak = 0.0f;
  float master_sum_sq = 0.0f;
  std::uint32_t master_count = 0;
  float input_peak = 0.0f;
};

// What the session, its output callback and its input callback share.
struct SharedState {
  explicit SharedState(std::uint32_t rate) : state(rate), input_pending(rate == 0 ? 1 : rate) {}
  std::mutex mutex;
  MixerState state;
  // Captured input waiting for the state lock; the input callback is its
  // only producer, whoever holds `mutex` its consumer.
  SpscRing input_pending;
  // Set when `input_pending` was full: a running recording has lost samples.
  std::atomic<bool> input_lost{false};
};

// The state lock as the engine's operations take it. It marks the thread
// while held, so tests can check that nothing is allocated or freed under it.
class StateLock {
 public:
  explicit StateLock(SharedState& shared) : lock_(shared.mutex) { ++depth_; }
  ~StateLock() { --depth_; }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  static bool held_here() { return depth_ > 0; }

 private:
  std::lock_guard<std::mutex> lock_;
  static inline thread_local int depth_ = 0;
};

// Grows `v` so one more element fits, moving its elements over under the
// state lock (moves allocate nothing) and freeing the old storage after.
template <class T>
void make_room_for_one(std::vector<T>& v, SharedState& shared) {
  if (v.size() < v.capacity()) return;
  std::vector<T> bigger;
  bigger.reserve(v.capacity() < 4 ? 4 : 2 * v.capacity());
  {
    StateLock lock(shared);
    for (auto& x : v) bigger.push_back(std::move(x));
    v.swap(bigger);
  }
}

// With the sessions lock held: appends a new track, allocating nothing
// under the state lock.
void append_track(SharedState& shared, TrackData&& track);

// With `mutex` held: moves captured input into the recording, the monitor
// queue and the input peak.
void drain_input(SharedState& shared);

}  // namespace quillmoor::audio
