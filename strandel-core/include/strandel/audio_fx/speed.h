#pragma once

// Speed change of a stereo stream: `Varispeed` resamples (the pitch follows),
// `TimeStretch` overlaps similar grains (the pitch stays). Both take input
// with `push`, give output with `pull`, and allocate only when constructed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace strandel::audio_fx {

class Varispeed {
 public:
  static constexpr std::size_t kCapacity = 32768;

  explicit Varispeed(double speed);

  // Takes as many whole frames as fit; returns the number taken.
  std::size_t push(std::span<const float> stereo);
  // Fills up to the whole frames of `out`; fewer when more input is needed.
  std::size_t pull(std::span<float> out);
  // No further input will come: the tail may be produced.
  void set_ended() { ended_ = true; }

  double speed() const { return speed_; }
  std::size_t held() const { return held_; }

 private:
  std::vector<float> buf_;
  std::size_t held_ = 0;
  std::uint64_t base_ = 0;
  double speed_;
  double position_ = 0;
  bool ended_ = false;
};

class TimeStretch {
 public:
  TimeStretch(std::uint32_t sample_rate, double speed);

  std::size_t push(std::span<const float> stereo);
  std::size_t pull(std::span<float> out);
  void set_ended() { ended_ = true; }

  double speed() const { return speed_; }
  std::size_t grain() const { return n_; }
  std::size_t hop() const { return h_; }
  std::size_t search() const { return s_; }
  std::uint64_t grains() const { return grains_; }
  // Grains whose position came from the similarity search.
  std::uint64_t searches() const { return searches_; }

 private:
  bool produce_grain(bool& finished);
  std::int64_t best_match(std::int64_t na);
  float mono(std::int64_t frame) const;
  void frame(std::int64_t frame, float& l, float& r) const;

  std::size_t n_, h_, s_;
  std::vector<float> window_;
  std::vector<float> in_;
  std::size_t capacity_;
  std::size_t held_ = 0;
  std::int64_t base_;
  std::vector<double> acc_;
  std::vector<float> ready_;
  std::size_t ready_fill_ = 0;
  std::size_t ready_read_ = 0;
  std::vector<float> ref_;
  std::vector<float> cand_;
  std::vector<double> energy_[2];
  double speed_;
  double a_ = 0;
  double a_next_ = 0;
  std::int64_t c_ = 0;
  std::uint64_t grains_ = 0;
  std::uint64_t searches_ = 0;
  std::uint64_t total_ = 0;
  bool ended_ = false;
};

}  // namespace strandel::audio_fx
