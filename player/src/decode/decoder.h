#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "decode/frame.h"

// One thread per video source: it decodes ahead of the play position into a
// short queue that the owner takes frames from without waiting. A seek bumps
// a generation and empties the queue; frames of an older generation never
// reach it.
namespace player::decode {

// Written by the decoder thread only; read without a lock.
struct Stats {
  std::atomic<std::uint64_t> frames{0};     // every frame the codec gave
  std::atomic<std::uint64_t> decode_us{0};  // time spent reading and decoding
  std::atomic<bool> hardware{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> ended{false};  // end of the stream (start, in reverse) reached
};

struct Queue {
  std::deque<Frame> frames;  // oldest first; in reverse the latest source time first
  std::uint64_t generation = 0;
};

// The owner's rules for taking a frame at source time t out of a queue whose
// lock the caller holds; d is the frame duration. Frames passed over are
// freed and counted in skipped.
std::optional<Frame> take(Queue& queue, bool exact, bool reverse, std::uint64_t& skipped, double t, double d);

struct Seek {
  bool playing = false;
  bool reverse = false;  // only with playing
  double t = 0;
  std::uint64_t generation = 0;
};
struct Pause {};
using Cmd = std::variant<Seek, Pause>;

// What frame_for gives besides a frame.
struct NoFrame {};
struct TimedOut {};
using Wanted = std::variant<Frame, NoFrame, TimedOut>;

struct Shared;

// Why a decoder of a file without a picture ends.
inline constexpr const char* kNoVideo = "geen videostroom";

class Decoder {
 public:
  enum class Mode { none, paused, playing };

  // Starts the thread for a staged file. A file that does not open is
  // reported through the log and stats().failed. Ends the program with
  // "decoder-thread" when no thread can be made. `queued` runs on the
  // decoder thread after it queued frames (to wake the owner's loop).
  static Decoder open(const std::filesystem::path& path, std::function<void()> queued = {});

  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // Closes the channel and joins the thread, which ends when it next looks
  // (after the read or decode under way). Owners that must not wait for a
  // slow read hand the decoder to a Reaper instead.
  ~Decoder();

  // Paused owners call this for every frame; playing owners when the source
  // starts to play. Repeats of the last seek are ignored.
  void seek_dir(bool playing, bool reverse, double t);
  // Stops decoding until the next seek.
  void pause();
  // exact: the player is paused and wants the newest frame.
  std::optional<Frame> take_frame(bool exact, std::uint64_t& skipped, double t);
  // Waits up to limit for the frame at t.
  Wanted frame_for(std::chrono::nanoseconds limit, double t);
  double frame_duration() const;
  // Why the thread ended, once it has failed.
  std::optional<std::string> failure() const;
  const Stats& stats() const;
  std::uint64_t generation() const { return generation_; }

 private:
  explicit Decoder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void close();

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  double last_target_ = 0;
  Mode last_mode_ = Mode::none;
  bool last_reverse_ = false;
  std::uint64_t generation_ = 0;
  bool reverse_ = false;
};

}  // namespace player::decode
