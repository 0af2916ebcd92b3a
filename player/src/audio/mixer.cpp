/*
 * Mixes decoded voices into interleaved stereo blocks. For each block render() takes samples from
 * every voice's ring, adds them to the voice's bus, runs the bus chain and adds the result to the
 * output. position, in frames, is the common clock for all voices. Decode threads share the rings
 * under a mutex, which render() only waits for when wait_for_rings is set.
 */
#include "audio/mixer.h"

#include <algorithm>
#include <thread>

namespace player::audio {

Mixer::Mixer() : mix_(2 * kMinFrames, 0.0f), mono_(kMinFrames, 0.0f) {}

// True while a voice due now has no samples and the deadline is ahead. Once it returns false the
// deadline is gone, so a later shortage no longer holds playback.
bool Mixer::warming_up() {
  if (!warm_up_end) return false;
  for (auto& voice : voices) {
    if (!(voice.start <= position && position < voice.end)) continue;
    // A ring its decode thread is filling right now counts as starved: the
    // callback never waits for it.
    std::unique_lock lock(voice.ring->mutex, std::try_to_lock);
    bool starved = true;
    if (lock.owns_lock()) {
      const auto& ring = voice.ring->inner;
      starved = !ring.finished && (!ring.start || (*ring.start <= position && ring.end() <= position));
    }
    if (!starved) continue;
    if (Clock::now() < *warm_up_end) return true;
    break;
  }
  warm_up_end.reset();
  return false;
}

void Mixer::render(std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  if (!running) return;
  // The block stays silent and position stands still, so no sound is skipped.
  if (warming_up()) return;
  const std::size_t n = out.size() / 2;
  const std::size_t m = std::max(n, kMinFrames);
  if (mix_.size() < 2 * m) mix_.resize(2 * m, 0.0f);
  if (mono_.size() < m) mono_.resize(m, 0.0f);
  for (auto& bus : buses)
    if (bus.buffer.size() < 2 * m) bus.buffer.resize(2 * m, 0.0f);

  for (auto& voice : voices) {
    // With position 1000 and a voice starting at 1200, mixing begins 200 frames into the block.
    std::uint64_t s = std::max(voice.start, position);
    const std::uint64_t e = std::min(voice.end, position + n);
    if (s >= e || voice.bus >= buses.size()) continue;
    std::unique_lock lock(voice.ring->mutex, std::defer_lock);
    if (wait_for_rings) {
      lock.lock();
    } else if (!lock.try_lock()) {
      // A busy ring leaves this voice silent for one block; its missed frames are dropped as late
      // next time.
      continue;
    }
    auto& ring = voice.ring->inner;
    if (!ring.start) continue;
    if (*ring.start < s) {
      // Late frames: drop them so the voice stays in time.
      const std::uint64_t d = std::min(s - *ring.start, ring.frames());
      ring.samples.erase(ring.samples.begin(), ring.samples.begin() + std::ptrdiff_t(2 * d));
      *ring.start += d;
      s = std::max(s, *ring.start);
    } else if (*ring.start > s) {
      s = *ring.start;
    }
    // s may have moved past e, and the unsigned difference would wrap.
    const std::uint64_t count = std::min(e > s ? e - s : 0, ring.frames());
    if (count == 0) continue;
    auto& bus = buses[voice.bus];
    std::span<float> slice(bus.buffer.data() + 2 * (s - position), 2 * count);
    const auto first = ring.samples.begin();
    const auto last = first + std::ptrdiff_t(2 * count);
    if (ring.mono) {
      std::size_t i = 0;
      // Mono rings still hold two samples per frame; the first is used.
      for (auto it = first; it != last; it += 2) mono_[i++] = *it;
      voice.gain_pan.mix_mono_into(std::span<const float>(mono_.data(), count), slice);
    } else {
      std::copy(first, last, mix_.begin());
      voice.gain_pan.mix_stereo_into(std::span<const float>(mix_.data(), 2 * count), slice);
    }
    ring.samples.erase(first, last);
    *ring.start = s + count;
    // Wakes the decode thread once it has room; no wait here.
    if (ring.waiting && ring.frames() <= *ring.waiting) voice.ring->room.notify_one();
  }

  for (auto& bus : buses) {
    std::span<float> block(bus.buffer.data(), 2 * n);
    bus.chain.process(block);
    bus.gain_pan.mix_stereo_into(block, out.first(2 * n));
    // Voices add into the buffer, so it must start the next block empty.
    std::fill(block.begin(), block.end(), 0.0f);
  }
  position += n;
}

// All voices share one deadline. The target stops at the voice's end, beyond which no samples are
// needed.
void Mixer::wait_ready(std::uint64_t frames, std::chrono::nanoseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::uint64_t p = position;
  for (auto& voice : voices) {
    if (!(voice.start < p + frames && voice.end > p)) continue;
    const std::uint64_t target = std::min(voice.end, p + frames);
    std::unique_lock lock(voice.ring->mutex);
    const auto& ring = voice.ring->inner;
    voice.ring->filled.wait_until(lock, deadline,
                                  [&] { return ring.finished || (ring.start && ring.end() >= target); });
  }
}

}  // namespace player::audio
