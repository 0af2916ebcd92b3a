#pragma once

// A station parameter that glides from one setting to the next, stepped once
// per control block of 128 frames, so a document change never clicks.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace strandel::model {
struct AudioStation;
}

namespace strandel::audio_fx {

inline constexpr std::uint32_t kControlBlock = 128;

// Key, default and allowed range of one parameter.
struct ParamInfo {
  std::string_view key;
  float def;
  float lo;
  float hi;
};

// Glide coefficient per control block (10 ms time constant) and the number of
// blocks after which the target is forced (about 100 ms).
struct Glide {
  double k = 0;
  std::uint32_t blocks = 1;

  static Glide for_rate(double sample_rate);
};

class StationParam {
 public:
  StationParam() = default;
  // `doc` is the value read from the document (or the default). An
  // export-like start begins at the default and glides to `doc`.
  StationParam(float doc, const ParamInfo& info, bool export_like);

  // A new document value; restarts the glide when it differs from the target.
  void retarget(float doc);
  // One control block: move towards the target.
  void step_block(const Glide& glide);

  float value() const { return value_; }
  float current() const { return current_; }
  float target() const { return target_; }
  bool settled() const { return settled_; }

 private:
  float limit(float v) const;

  float current_ = 0;
  float value_ = 0;
  float target_ = 0;
  std::uint32_t step_ = 0;
  float lo_ = 0;
  float hi_ = 0;
  bool settled_ = true;
};

// The parameters of one station with their shared control clock.
template <std::size_t N>
struct ParamSet {
  std::array<StationParam, N> p{};
  Glide glide;
  std::uint32_t counter = 0;

  // Advances one frame; true (after stepping every parameter) when a control
  // block starts at this frame.
  bool tick() {
    const bool start = counter == 0;
    if (start) {
      for (auto& x : p) x.step_block(glide);
    }
    counter = counter + 1 == kControlBlock ? 0 : counter + 1;
    return start;
  }
  // The same clock over `frames` frames at once: `body(from, to)` runs over
  // stretches that never cross the start of a control block, and
  // `on_block()` runs (after the parameters step) where one starts.
  template <class OnBlock, class Body>
  void in_blocks(std::size_t frames, OnBlock on_block, Body body) {
    for (std::size_t i = 0; i < frames;) {
      if (counter == 0) {
        for (auto& x : p) x.step_block(glide);
        on_block();
      }
      const std::size_t n = std::min<std::size_t>(frames - i, kControlBlock - counter);
      body(i, i + n);
      counter = static_cast<std::uint32_t>((counter + n) % kControlBlock);
      i += n;
    }
  }
  float operator[](std::size_t i) const { return p[i].value(); }
};

// A document number in single precision; one beyond its range becomes the
// largest finite value of that sign, so a glide toward it stays a number.
float to_single(double v);

// The number under `info.key`, or the default when missing or not a number.
float read_num(const model::AudioStation& station, const ParamInfo& info);

}  // namespace strandel::audio_fx
