/*
 * Moves captured samples into the mixer and renders the mix from inside the audio callbacks.
 * capture_block() queues mono input in input_pending, and whoever holds the state mutex empties
 * that queue through drain_input() into the recording ring, the monitor queue and the input peak.
 * render_block() drains first, then mixes the tracks, adds the monitor signal, clips, meters and
 * advances the position. Both callbacks only try the mutex: a busy state costs the output a silent
 * block, while input samples stay queued.
 */
#include "quillmoor/audio/mixer/callback.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillmoor::audio {

// Must run after volume, pan or pitch changes, because rendering reads just the derived values.
// The pan maps to an angle from 0 to a quarter turn, which keeps the summed power constant: pan -1
// gives all left, pan 0 gives about 0.707 of the volume on both sides. A pitch of 12 doubles the
// rate, -12 halves it.
void TrackData::update_derived() {
  const float theta = (std::clamp(pan, -1.0f, 1.0f) + 1.0f) * 0.78539816f;
  gain_l = volume * std::cos(theta);
  gain_r = volume * std::sin(theta);
  rate = std::exp2(pitch / 12.0);
}

// The caller must hold the state mutex, since this reads the recording slot and changes the
// monitor queue and peak. Called before a recording is attached or detached, it decides which
// samples belong to the take.
void drain_input(SharedState& shared) {
  MixerState& st = shared.state;
  RecordingChannel* channel = st.recording ? st.recording->samples.get() : nullptr;
  RecordingShared* rec = st.recording ? st.recording->shared.get() : nullptr;
  // The flag is cleared even without a recording, so input lost earlier does not mark the next
  // take as damaged.
  if (shared.input_lost.exchange(false, std::memory_order_acq_rel) && rec)
    rec->overflow.store(true, std::memory_order_relaxed);
  // At 48000 Hz this is 2400 samples, or 50 ms. Rates below 20 give 0, and then the monitor queue
  // is kept empty.
  const std::size_t monitor_cap = st.sample_rate / 20;
  float peak = 0.0f;
  float x;
  while (shared.input_pending.pop(x)) {
    if (channel) {
      if (channel->receiver_closed.load(std::memory_order_acquire)) {
        // Past the length limit the file is complete; only other ends lose data.
        if (!rec->limit_reached.load(std::memory_order_acquire)) rec->overflow.store(true, std::memory_order_relaxed);
      } else if (!channel->ring.push(x)) {
        rec->overflow.store(true, std::memory_order_relaxed);
      }
      // Counts samples offered to the take, including those the ring or the writer did not accept.
      // stop_recording() compares this with the number written to find the loss.
      rec->frames.fetch_add(1, std::memory_order_relaxed);
    }
    if (st.monitor) {
      if (monitor_cap == 0) {
        st.monitor_queue.clear();
      } else {
        st.monitor_queue.push_dropping_oldest(x);
      }
    }
    peak = std::max(peak, std::fabs(x));
  }
  // Holds the highest value until get_meters() reads and resets it.
  if (peak > st.input_peak) st.input_peak = peak;
}

// Keeps the first channel of each frame, so 512 stereo samples become 256 mono ones. Samples are
// queued before the lock is tried, so a busy mutex does not discard them; a full queue raises
// input_lost instead.
void capture_block(SharedState& shared, std::uint32_t channels, const float* buffer, std::size_t length) {
  if (channels == 0) return;
  const std::size_t frames = length / channels;
  for (std::size_t i = 0; i < frames; ++i)
    if (!shared.input_pending.push(buffer[i * channels])) shared.input_lost.store(true, std::memory_order_release);
  std::unique_lock lock(shared.mutex, std::try_to_lock);
  // Busy state: the samples wait in `input_pending` for the next holder.
  if (lock) drain_input(shared);
}

namespace {

inline void meter(float m, float& peak, float& sum_sq, std::uint32_t& count) {
  const float a = std::fabs(m);
  if (a > peak) peak = a;
  sum_sq += m * m;
  ++count;
}

}  // namespace

void render_block(SharedState& shared, std::uint32_t channels, float* buffer, std::size_t length) {
  std::unique_lock lock(shared.mutex, std::try_to_lock);
  if (!lock || channels == 0) {
    std::memset(buffer, 0, length * sizeof(float));
    return;
  }
  // Comes before the idle return below, so recording goes on while nothing is being played.
  drain_input(shared);
  MixerState& st = shared.state;
  const std::size_t frames = length / channels;

  bool soloed = false;
  for (const auto& t : st.tracks) soloed |= t.solo;
  bool voices = false;
  for (const auto& t : st.tracks) voices = voices || (t.instrument && t.instrument->has_active_voices());
  bool ringing = false;
  // A tail on a muted track, or on one silenced by another's solo, does not count, or it would
  // keep the mixer from going idle.
  for (const auto& t : st.tracks) ringing = ringing || (t.ringing && !t.mute && !(soloed && !t.solo));

  if (!st.playing && !voices && !ringing) {
    std::memset(buffer, 0, length * sizeof(float));
    // Idle meters fall by half per block, such as 0.8, 0.4, 0.2, while the cleared sums make the
    // RMS read zero.
    st.master_peak *= 0.5f;
    st.master_sum_sq = 0.0f;
    st.master_count = 0;
    for (auto& t : st.tracks) {
      t.meter_peak *= 0.5f;
      t.meter_sum_sq = 0.0f;
      t.meter_count = 0;
    }
    return;
  }

  // Below -90 dBFS a tail is no longer heard.
  constexpr float kSilent = 3.1622777e-5f;
  // Track by track over short blocks: each track's effect lines stay in
  // cache for a whole block. Every frame still sums the tracks in list
  // order, so the result is that of a frame-by-frame mix.
  constexpr std::size_t kBlock = 128;
  float mix_l[kBlock];
  float mix_r[kBlock];
  for (std::size_t base = 0; base < frames; base += kBlock) {
    const std::size_t count = std::min(kBlock, frames - base);
    std::fill_n(mix_l, count, 0.0f);
    std::fill_n(mix_r, count, 0.0f);
    for (auto& t : st.tracks) {
      // A skipped track's effects are not processed either, so its tail and quiet count stand
      // still until it is heard again.
      if (t.mute || (soloed && !t.solo)) continue;
      const bool chain = t.fx && !t.fx->empty();
      const std::size_t ring_out = chain ? t.fx->quiet_frames_to_end() : 0;
      // Meter, volume and pan of one frame of the track, after its effects.
      const auto mix = [&](float l, float r, std::size_t i) {
        // Metered before volume and pan, so a track turned down to zero still shows its level.
        meter((l + r) * 0.5f, t.meter_peak, t.meter_sum_sq, t.meter_count);
        mix_l[i] += l * t.gain_l;
        mix_r[i] += r * t.gain_r;
      };
      // Counts the frames a chain's output stays silent; a loud one restarts the count.
      const auto follow = [&](float l, float r) {
        if (std::fabs(l) >= kSilent || std::fabs(r) >= kSilent) {
          t.quiet_frames = 0;
        } else if (++t.quiet_frames >= ring_out) {
          t.ringing = false;
        }
      };
      if (t.instrument) {
        if (chain && t.instrument->has_active_voices()) {
          t.ringing = true;
          // Active voices restart the count at each short block, so the tail is timed from the
          // point where the voices have ended.
          t.quiet_frames = 0;
        }
        for (std::size_t i = 0; i < count; ++i) {
          auto [l, r] = t.instrument->render_stereo(st.position + base + i, st.playing);
          if (t.fx) t.fx->process(l, r);
          if (t.ringing) follow(l, r);
          mix(l, r, i);
        }
        continue;
      }
      // Clip tracks sound only while the transport runs; their effects ring
      // on after the clip ends or the transport stops.
      const std::size_t n = t.clip.size();
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t p = st.position + base + i;
        // The comparison comes before the subtraction because the unsigned difference would wrap
        // for frames ahead of the clip. With start_frame 1000 and rate 1.5, frame 1003 gives
        // position 4.5.
        const double pos = p < t.start_frame ? -1.0 : t.rate * double(p - t.start_frame);
        // n stands for outside the clip. An empty clip has n = 0, so it takes the branch below and
        // no sample is read.
        const std::size_t k = pos >= 0.0 && pos < double(n) ? static_cast<std::size_t>(pos) : n;
        if (!st.playing || k >= n) {
          if (!t.ringing) continue;
          float l = 0.0f, r = 0.0f;
          t.fx->process(l, r);
          follow(l, r);
          mix(l, r, i);
          continue;
        }
        float a, b;
        if (!t.reverse) {
          a = t.clip[k];
          // Position 4.5 blends clip[4] and clip[5] equally. At the last sample the neighbour is
          // clamped to that sample itself.
          b = t.clip[std::min(k + 1, n - 1)];
        } else {
          // Mirrors the index: with n = 10 and k = 4, a is clip[5] and b is clip[4], so
          // interpolation runs towards the start.
          const std::size_t j = n - 1 - k;
          a = t.clip[j];
          b = j == 0 ? t.clip[0] : t.clip[j - 1];
        }
        float l = a + float(double(b - a) * (pos - double(k)));
        float r = l;
        if (t.fx) t.fx->process(l, r);
        if (chain) {
          t.ringing = true;
          t.quiet_frames = 0;
        }
        mix(l, r, i);
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      float L = mix_l[i], R = mix_r[i];
      if (st.monitor) {
        float m;
        // Takes one mono sample per output frame and adds it before clipping, so the master meter
        // includes it. An empty queue adds nothing.
        if (st.monitor_queue.pop(m)) {
          L += m;
          R += m;
        }
      }
      L = std::clamp(L, -1.0f, 1.0f);
      R = std::clamp(R, -1.0f, 1.0f);
      const float mid = (L + R) * 0.5f;
      const std::size_t f = base + i;
      if (channels == 1) {
        buffer[f] = mid;
      } else {
        float* out = buffer + f * channels;
        out[0] = L;
        out[1] = R;
        // Channels beyond the first two carry the average of left and right.
        for (std::uint32_t c = 2; c < channels; ++c) out[c] = mid;
      }
      meter(mid, st.master_peak, st.master_sum_sq, st.master_count);
    }
  }
  // The position stands still while stopped, even when voices or tails are being rendered.
  if (st.playing) st.position += frames;
}

host::OutputCallback build_output_callback(std::shared_ptr<SharedState> shared, std::uint32_t channels) {
  // The callback shares ownership, so the state lives at least as long as the stream that keeps
  // the callback.
  return [shared = std::move(shared), channels](float* samples, std::size_t count) {
    render_block(*shared, channels, samples, count);
  };
}

host::InputCallback build_input_callback(std::shared_ptr<SharedState> shared, std::uint32_t channels) {
  return [shared = std::move(shared), channels](const float* samples, std::size_t count) {
    capture_block(*shared, channels, samples, count);
  };
}

}  // namespace quillmoor::audio
