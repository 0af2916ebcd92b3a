/*
 * Adds reverberation to a stereo pair in place, one pair of samples per call. Settings are edited
 * by name in a plain struct, and the state works from its own copy, so an edit is heard only after
 * it is handed over. The delay buffers and their positions carry over between calls, which lets
 * the sound ring on after the input stops.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quillmoor/audio/effects/biquad.h"

namespace quillmoor::audio::effects {

struct ReverbParams {
  float mix = 0;
  float predelay_ms = 0;
  float size = 0.55f;
  float decay_s = 2.5f;
  float damping = 0.45f;
  float diffusion = 0.7f;
  float mod_depth = 0.25f;
  float mod_rate_hz = 0.4f;
  float width = 1;
  float low_cut_hz = 80;
  float high_cut_hz = 9000;

  bool update(std::string_view name, float value);
  // Returns a limited copy; the object it is called on stays unchanged.
  ReverbParams clamped() const;
};

// Pre-delay, eight early reflections, two allpass diffusers a side and a
// modulated eight-line feedback delay network, then tone filters.
class ReverbState {
 public:
  static constexpr int kLines = 8;

  explicit ReverbState(std::uint32_t rate);
  void set_params(const ReverbParams& p);
  void reset();
  void process(float& l, float& r);

  std::size_t line_length(int k) const { return lines_[k].size(); }
  // Fractional, unlike the buffer length, which counts whole samples. The index must stay within 0
  // to 7, as nothing checks it.
  float line_delay(int k) const { return delay_[k]; }
  float line_feedback(int k) const { return fb_[k]; }
  std::uint32_t tap(int i) const { return taps_[i]; }
  // The longest the reverb may stay silent before its input is heard.
  std::size_t longest_gap_frames() const;

 private:
  struct Diffuser {
    std::vector<float> line;
    std::size_t pos = 0;
    float gain = 0.7f;
    float process(float x) {
      // Read before the slot is overwritten, so the value is exactly line.size() samples old: a
      // 100-sample line delays by 100. The line must have a size before the first call.
      const float v = line[pos];
      // Part of the old value goes back into the line, so a fading tail would otherwise linger as
      // slow subnormal numbers.
      line[pos] = flush_tiny(x + gain * v);
      if (++pos == line.size()) pos = 0;
      return v - gain * x;
    }
  };

  std::uint32_t rate_;
  float fs_;
  float w_;
  std::vector<float> pre_;
  std::size_t pre_pos_ = 0;
  std::size_t pre_delay_ = 0;
  std::vector<float> er_l_, er_r_;
  std::size_t er_pos_ = 0;
  std::array<std::uint32_t, 8> taps_{};
  Diffuser diff_[4];
  std::array<std::vector<float>, kLines> lines_;
  std::array<std::size_t, kLines> pos_{};
  std::array<float, kLines> delay_{};
  std::array<float, kLines> fb_{};
  std::array<float, kLines> damp_{};
  std::array<float, kLines> phase_{};
  std::array<float, kLines> mod_scale_{};
  float kd_ = 0, step_ = 0, depth_ = 0;
  Biquad hp_, lp_;
  float dry_ = 1, wet_ = 0, width_ = 1;
  ReverbParams p_;
};

}  // namespace quillmoor::audio::effects
