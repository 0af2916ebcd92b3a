#pragma once

// Second-order filter sections with the browser audio graph's coefficient
// formulas, and a stereo section that glides to new settings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace strandel::audio_fx {

enum class FilterType : std::uint8_t {
  lowpass, highpass, bandpass, lowshelf, highshelf, peaking, notch, allpass
};

// Exactly the lower-case names; anything else is nothing.
std::optional<FilterType> parse_filter_type(std::string_view text);

// Coefficients normalised so that a0 = 1.
struct Coefs {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;

  // Low- and high-pass take `q` in decibels; shelves ignore it.
  static Coefs web(FilterType type, float frequency, float q, float gain_db, double sample_rate);
};

// One section for two channels. Frequency, Q and gain glide every 16 frames
// with time constant `glide_seconds` until they reach their targets.
class SmoothBiquad {
 public:
  SmoothBiquad() = default;
  SmoothBiquad(FilterType type, float frequency, float q, float gain_db, double sample_rate,
               double glide_seconds);

  // A new type applies at once; a new frequency, Q or gain glides.
  void retarget(FilterType type, float frequency, float q, float gain_db);
  void clear();
  // Zeroes memories too small to be normal single-precision numbers.
  void flush_tiny();
  void process(std::span<float> stereo);

  static constexpr std::size_t kMaxCascade = 8;
  // Runs up to kMaxCascade sections in series, frame by frame, so their
  // recursions overlap; the result equals running them one after another.
  static void run_cascade(SmoothBiquad* const* sections, std::size_t count,
                          std::span<float> stereo);

  const Coefs& coefs() const { return coefs_; }
  FilterType type() const { return type_; }
  double frequency() const { return freq_; }
  double q() const { return q_; }
  double gain_db() const { return gain_; }
  bool settled() const { return settled_; }

 private:
  void glide_step();
  void recompute();

  struct Memory {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };
  Memory mem_[2];
  double freq_ = 0, q_ = 0, gain_ = 0;
  float freq_target_ = 0, q_target_ = 0, gain_target_ = 0;
  Coefs coefs_;
  double sample_rate_ = 48000;
  double k_ = 0;
  std::uint32_t counter_ = 0;
  FilterType type_ = FilterType::peaking;
  bool settled_ = true;
};

}  // namespace strandel::audio_fx
