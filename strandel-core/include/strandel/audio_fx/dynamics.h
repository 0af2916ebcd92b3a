#pragma once

// Level-dependent stations: gate, compressor, limiter and saturation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "strandel/audio_fx/station_param.h"

namespace strandel::audio_fx {

// A ring of stereo frames, sized once; the read lies `lookahead` frames
// behind the frame just written.
class StereoDelay {
 public:
  explicit StereoDelay(std::size_t frames) : ring_(2 * frames, 0.0f), frames_(frames) {}

  std::size_t frames() const { return frames_; }
  void clear();
  // Writes (l, r) and returns the frame `lookahead` frames older.
  void push(float l, float r, std::size_t lookahead, float& out_l, float& out_r) {
    ring_[2 * write_] = l;
    ring_[2 * write_ + 1] = r;
    const std::size_t back = write_ + frames_ - lookahead;
    const std::size_t read = back >= frames_ ? back - frames_ : back;
    out_l = ring_[2 * read];
    out_r = ring_[2 * read + 1];
    write_ = write_ + 1 == frames_ ? 0 : write_ + 1;
  }

 private:
  std::vector<float> ring_;
  std::size_t frames_;
  std::size_t write_ = 0;
};

class Gate {
 public:
  enum Param { kThreshold, kHysteresis, kAttack, kHold, kRelease, kRange, kLookahead, kCount };
  static const std::array<ParamInfo, kCount> kParams;

  Gate(const model::AudioStation& station, bool export_like, double sample_rate);
  void update(const model::AudioStation& station);
  void reset();
  void process(std::span<float> stereo);

  const StationParam& param(Param p) const { return params_.p[p]; }
  double envelope() const { return envelope_; }
  bool open() const { return open_; }
  std::size_t lookahead() const { return lookahead_; }

 private:
  void derive();

  ParamSet<kCount> params_;
  double sample_rate_;
  StereoDelay delay_;
  bool open_ = false;
  std::uint64_t hold_counter_ = 0;
  double target_ = 0;
  double envelope_ = 0;
  double open_level_ = 0, close_level_ = 0, attack_ = 0, release_ = 0, floor_ = 0;
  std::uint64_t hold_frames_ = 0;
  std::size_t lookahead_ = 0;
};

class Compressor {
 public:
  enum Param {
    kThreshold, kRatio, kAttack, kRelease, kKnee, kMakeup, kLookahead, kMix, kDetection, kCount
  };
  static const std::array<ParamInfo, kCount> kParams;

  Compressor(const model::AudioStation& station, bool export_like, double sample_rate);
  void update(const model::AudioStation& station);
  void reset();
  void process(std::span<float> stereo);

  // The static curve: wanted reduction in dB for a level `over` dB above
  // the threshold.
  static double wanted_reduction(double over, double ratio, double knee);

  const StationParam& param(Param p) const { return params_.p[p]; }
  double reduction_db() const { return reduction_; }
  std::size_t lookahead() const { return lookahead_; }

 private:
  void derive();
  // Runs one stretch of at most a control block, parameters fixed.
  void run(float* stereo, std::size_t frames);

  ParamSet<kCount> params_;
  double sample_rate_;
  StereoDelay delay_;
  double reduction_ = 0;
  double mean_square_ = 0;
  double rms_coef_;
  double threshold_ = 0, ratio_ = 1, knee_ = 0, mix_ = 1, attack_ = 0, release_ = 0, makeup_ = 1;
  double quiet_level_ = 0;
  bool rms_ = true;
  std::size_t lookahead_ = 0;
};

class Limiter {
 public:
  enum Param { kCeiling, kRelease, kLookahead, kAutoRelease, kCount };
  static const std::array<ParamInfo, kCount> kParams;

  Limiter(const model::AudioStation& station, bool export_like, double sample_rate);
  void update(const model::AudioStation& station);
  void reset();
  void process(std::span<float> stereo);

  const StationParam& param(Param p) const { return params_.p[p]; }
  double gain() const { return gain_; }
  std::size_t lookahead() const { return lookahead_; }

 private:
  void derive();

  ParamSet<kCount> params_;
  double sample_rate_;
  StereoDelay delay_;
  double gain_ = 1;
  float prev_[2] = {0, 0};
  double ceiling_ = 1, release_ = 0, fast_release_ = 0;
  bool auto_release_ = true;
  std::size_t lookahead_ = 1;
  // Wanted gains of the frames still inside the look-ahead, kept as a
  // monotonic queue so the gain never recovers while a louder frame waits.
  struct Pending {
    std::uint64_t frame;
    double wanted;
  };
  std::vector<Pending> pending_;
  std::size_t pending_head_ = 0;
  std::size_t pending_size_ = 0;
  std::uint64_t frame_ = 0;
};

class Saturation {
 public:
  enum Param { kDrive, kMix, kMode, kCount };
  static const std::array<ParamInfo, kCount> kParams;
  static constexpr std::size_t kTaps = 15;
  // Half-band filter of the twice-oversampled shaper.
  static const std::array<double, kTaps> kHalfBand;

  Saturation(const model::AudioStation& station, bool export_like, double sample_rate);
  void update(const model::AudioStation& station);
  void reset();
  void process(std::span<float> stereo);

  // The waveshaping curve of `mode` (0 soft, 1 tube, 2 transistor, 3 hard).
  static double shape(double u, double mode);

  const StationParam& param(Param p) const { return params_.p[p]; }

 private:
  void derive();

  // Runs one stretch of at most a control block, parameters fixed.
  void run(float* stereo, std::size_t frames);

  // The last seven frames of the oversampler's input (2x) and of its two
  // shaped values a frame: single-precision values held as doubles, left and
  // right interleaved, oldest first. The zero-stuffed up-sampling leaves
  // every other tap on a zero, so only these need keeping.
  static constexpr std::size_t kKept = 7;
  struct History {
    std::array<double, 2 * kKept> up{};
    std::array<double, 2 * kKept> even{};
    std::array<double, 2 * kKept> odd{};
  };

  ParamSet<kCount> params_;
  History hist_;
  double drive_ = 1, compensation_ = 1, mix_ = 1, mode_ = 0;
};

}  // namespace strandel::audio_fx
