#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

// The samples one voice's decode thread has placed for the mixer.
namespace player::audio {

struct RingInner {
  // Output frame of the first buffered frame; none until the first samples arrive.
  std::optional<std::uint64_t> start;
  // Interleaved stereo, two samples a frame.
  std::deque<float> samples;
  // The decode thread has ended.
  bool finished = false;
  // The source had one channel: both samples of each frame are equal.
  bool mono = false;
  // Set when the file did not open: the decode thread's error, naming the file.
  std::optional<std::string> failure;

  std::uint64_t frames() const { return samples.size() / 2; }
  // Output frame just past the last buffered one; only with a start.
  std::uint64_t end() const { return *start + frames(); }
};

struct Ring {
  std::mutex mutex;
  RingInner inner;

  void finish() {
    std::lock_guard lock(mutex);
    inner.finished = true;
  }
  void fail(std::string why) {
    std::lock_guard lock(mutex);
    inner.failure = std::move(why);
    inner.finished = true;
  }
};

}  // namespace player::audio
