#pragma once

#include <condition_variable>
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
  // While the decode thread waits for the mixer to take samples: the
  // buffered frames it waits to fall to.
  std::optional<std::uint64_t> waiting;

  std::uint64_t frames() const { return samples.size() / 2; }
  // Output frame just past the last buffered one; only with a start.
  std::uint64_t end() const { return *start + frames(); }
};

struct Ring {
  std::mutex mutex;
  RingInner inner;
  // The decode thread waits on it while it is far enough ahead; the mixer
  // tells it when it took samples, the owner when it stops the thread.
  std::condition_variable room;
  // Samples arrived or the thread ended, for a mixer that waits for them.
  std::condition_variable filled;

  void finish() {
    {
      std::lock_guard lock(mutex);
      inner.finished = true;
    }
    filled.notify_all();
  }
  void fail(std::string why) {
    {
      std::lock_guard lock(mutex);
      inner.failure = std::move(why);
      inner.finished = true;
    }
    filled.notify_all();
  }
  // After the stop flag was set: the lock orders this after the thread's last look at it.
  void wake() {
    { std::lock_guard lock(mutex); }
    room.notify_all();
  }
};

}  // namespace player::audio
