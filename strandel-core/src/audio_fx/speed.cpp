/*
 * Plays interleaved stereo at another speed in two ways: Varispeed resamples by linear
 * interpolation, so pitch follows speed, while TimeStretch overlaps windowed grains taken at a
 * different spacing, so pitch stays. In both, push copies as many frames as fit and returns that
 * number, and pull writes what the held input allows and discards what is no longer needed.
 * Positions count from the start of the stream, and base_ is the position of the first held frame.
 * Once ended_ is set, the last frames are used without waiting for more.
 */
#include "strandel/audio_fx/speed.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace strandel::audio_fx {

// ---------------------------------------------------------------- varispeed

namespace {

// NaN would pass through clamp, so speeds that are not finite become normal speed.
double limit_speed(double speed, double lo, double hi) {
  if (!std::isfinite(speed)) return 1;
  return std::clamp(speed, lo, hi);
}

// Removes the first `frames` frames of an interleaved stereo buffer.
void drop_front(std::vector<float>& buf, std::size_t& held, std::size_t frames) {
  if (frames == 0) return;
  // Source and destination can overlap, hence memmove. `frames` must not exceed `held`, or the
  // unsigned size wraps.
  std::memmove(buf.data(), buf.data() + 2 * frames, 2 * (held - frames) * sizeof(float));
  held -= frames;
}

}  // namespace

Varispeed::Varispeed(double speed)
    : buf_(2 * kCapacity, 0.0f), speed_(limit_speed(speed, 0, 1024)) {}

std::size_t Varispeed::push(std::span<const float> stereo) {
  const std::size_t take = std::min(stereo.size() / 2, kCapacity - held_);
  std::copy_n(stereo.data(), 2 * take, buf_.data() + 2 * held_);
  held_ += take;
  return take;
}

std::size_t Varispeed::pull(std::span<float> out) {
  const std::size_t want = out.size() / 2;
  std::size_t written = 0;
  const std::uint64_t end = base_ + held_;
  while (written < want) {
    const double fi = std::floor(position_);
    if (fi >= static_cast<double>(end)) break;
    const auto i = static_cast<std::uint64_t>(fi);
    // Interpolation needs the following frame, so the last held one waits for more input; after
    // the end it is paired with itself instead.
    if (i + 1 >= end && !ended_) break;
    const float* first = buf_.data() + 2 * (i - base_);
    const float* second = i + 1 < end ? first + 2 : first;
    // At speed 1.5 from position 0 the second output sits at 1.5, the average of frames 1 and 2.
    const double t = position_ - fi;
    for (int ch = 0; ch < 2; ++ch) {
      out[2 * written + ch] = static_cast<float>(first[ch] * (1 - t) + second[ch] * t);
    }
    ++written;
    position_ += speed_;
  }
  const double fp = std::floor(position_);
  if (fp > static_cast<double>(base_)) {
    const double ahead = fp - static_cast<double>(base_);
    // A high speed can step past all held input. With base_ 0, 100 frames held and position 1024,
    // all 100 go and base_ becomes 100; later pulls discard input until the position is reached.
    const std::size_t drop =
        ahead >= static_cast<double>(held_) ? held_ : static_cast<std::size_t>(ahead);
    drop_front(buf_, held_, drop);
    base_ += drop;
  }
  return written;
}

// ---------------------------------------------------------------- time-stretch

namespace {

std::int64_t nearest(double x) { return std::llround(x); }

}  // namespace

TimeStretch::TimeStretch(std::uint32_t sample_rate, double speed)
    : speed_(limit_speed(speed, 0.05, 16)) {
  // Grains last 20 ms and the search reaches 15 ms to either side: at 48000 Hz n_ is 960, h_ 480
  // and s_ 720. n_ has to be even so that two hops make one grain.
  std::size_t n = static_cast<std::size_t>(0.02 * sample_rate);
  n -= n % 2;
  if (n < 18) n = 16;
  n_ = n;
  h_ = n / 2;
  std::size_t s = static_cast<std::size_t>(0.015 * sample_rate);
  if (s < 5) s = 4;
  s_ = s;

  window_.resize(n_);
  // A periodic Hann window: copies shifted by half its length add up to 1, so overlapped grains
  // need no rescaling.
  for (std::size_t i = 0; i < n_; ++i) {
    window_[i] = static_cast<float>(
        0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n_)));
  }
  capacity_ = n_ + 2 * s_ + 18 * h_ + 4096;
  in_.assign(2 * capacity_, 0.0f);
  // The buffer starts with silence placed before stream position 0, because the first grain is
  // centred on 0 and reads backwards. base_ + held_ is thus 0, the position of the first pushed
  // frame.
  held_ = s_ + h_;
  base_ = -static_cast<std::int64_t>(s_ + h_);
  acc_.assign(2 * n_, 0.0);
  ready_.assign(2 * h_, 0.0f);
  ref_.resize(n_ / 2);
  cand_.resize(n_ + 2 * s_);
  // Prefix sums of squared candidates, one list per index parity.
  energy_[0].resize((n_ + 2 * s_) / 2 + 2);
  energy_[1].resize((n_ + 2 * s_) / 2 + 2);
}

std::size_t TimeStretch::push(std::span<const float> stereo) {
  const std::size_t take = std::min(stereo.size() / 2, capacity_ - held_);
  std::copy_n(stereo.data(), 2 * take, in_.data() + 2 * held_);
  held_ += take;
  total_ += take;
  return take;
}

// Positions outside the held range read as silence, which lets grains run past the end of the
// stream.
void TimeStretch::frame(std::int64_t f, float& l, float& r) const {
  const std::int64_t idx = f - base_;
  if (idx < 0 || idx >= static_cast<std::int64_t>(held_)) {
    l = r = 0;
    return;
  }
  l = in_[2 * idx];
  r = in_[2 * idx + 1];
}

float TimeStretch::mono(std::int64_t f) const {
  float l, r;
  frame(f, l, r);
  return l + r;
}

// Finds the grain centre within s_ frames of `na` whose audio best resembles what would have
// followed the last grain. The measure is normalised correlation over every second frame of the
// mono sum, which halves the work.
std::int64_t TimeStretch::best_match(std::int64_t na) {
  const std::size_t half = n_ / 2;
  double ref_energy = 0;
  for (std::size_t l = 0; l < half; ++l) {
    ref_[l] = mono(c_ + 2 * static_cast<std::int64_t>(l));
    ref_energy += static_cast<double>(ref_[l]) * ref_[l];
  }
  // A silent reference resembles nothing in particular, so keep the nominal position.
  if (ref_energy < 1e-12) return na;
  ++searches_;

  const std::int64_t first = na - static_cast<std::int64_t>(half + s_);
  const std::size_t count = n_ + 2 * s_;
  for (std::size_t j = 0; j < count; ++j) cand_[j] = mono(first + static_cast<std::int64_t>(j));
  for (int par = 0; par < 2; ++par) {
    auto& e = energy_[par];
    e[0] = 0;
    std::size_t q = 0;
    // Candidates are read two frames apart, so their energy is a difference within one parity
    // list: offset 5 uses list 1 from entry 2, that is frames 5, 7, 9 and on.
    for (std::size_t j = par; j < count; j += 2, ++q) {
      e[q + 1] = e[q] + static_cast<double>(cand_[j]) * cand_[j];
    }
  }

  const auto score = [&](std::size_t m) {
    const auto& e = energy_[m % 2];
    const std::size_t q = m / 2;
    const double cand_energy = e[q + half] - e[q];
    // The lowest possible correlation, which also avoids dividing by zero.
    if (cand_energy <= 1e-12) return -1.0;
    double dot = 0;
    const float* c = cand_.data() + m;
    for (std::size_t l = 0; l < half; ++l) dot += static_cast<double>(c[2 * l]) * ref_[l];
    return dot / std::sqrt(ref_energy * cand_energy);
  };

  const std::size_t span = 2 * s_;
  std::size_t best = 0;
  double best_score = score(0);
  // A coarse pass tries every fourth offset, then the loop below tries up to three on either side
  // of the winner. Its bounds are fixed beforehand, as `best` may move meanwhile.
  for (std::size_t m = 4; m <= span; m += 4) {
    const double sc = score(m);
    if (sc > best_score) {
      best_score = sc;
      best = m;
    }
  }
  const std::size_t lo = best >= 3 ? best - 3 : 0;
  const std::size_t hi = std::min(best + 3, span);
  const std::size_t coarse = best;
  for (std::size_t m = lo; m <= hi; ++m) {
    if (m == coarse) continue;
    const double sc = score(m);
    if (sc > best_score) {
      best_score = sc;
      best = m;
    }
  }
  return na - static_cast<std::int64_t>(s_) + static_cast<std::int64_t>(best);
}

// One grain. Returns false when more input is needed or the stream is done;
// `out` tells whether the grain filled the ready buffer.
bool TimeStretch::produce_grain(bool& out) {
  out = false;
  const double a0 = a_;
  const double a = a_next_;
  const std::int64_t na = nearest(a);
  const auto half = static_cast<std::int64_t>(n_ / 2);
  const auto hop = static_cast<std::int64_t>(h_);
  const auto search = static_cast<std::int64_t>(s_);

  // One past the last frame that the search or the continuation of the last grain can read. The
  // first grain does neither and needs only its own right half.
  const std::int64_t need =
      grains_ > 0 ? std::max(na + half + search, c_ + hop + half) : half;
  if (base_ + static_cast<std::int64_t>(held_) < need && !ended_) return false;

  std::int64_t allowed = hop;
  if (ended_) {
    // Output still owed once the input has ended: 100 remaining input frames at speed 0.5 make
    // 200, so the final hop may be cut short.
    const double left = std::ceil((static_cast<double>(total_) - a0) / speed_);
    allowed = std::min<std::int64_t>(hop, left <= 0 ? 0 : static_cast<std::int64_t>(left));
    if (allowed <= 0 && grains_ > 0) return false;
  }

  std::int64_t p;
  if (grains_ == 0) {
    // A grain exactly one hop after the last continues it seamlessly, so searching would gain
    // nothing.
    p = 0;
  } else if (c_ + hop == na) {
    p = na;
  } else {
    p = best_match(na);
  }

  for (std::size_t i = 0; i < n_; ++i) {
    float l, r;
    frame(p - half + static_cast<std::int64_t>(i), l, r);
    acc_[2 * i] += static_cast<double>(l) * window_[i];
    acc_[2 * i + 1] += static_cast<double>(r) * window_[i];
  }
  // The front half is complete once this grain's rise is added to the previous one's fall. The
  // first grain has no predecessor, so it yields no output and pull asks again.
  if (grains_ > 0) {
    for (std::size_t i = 0; i < 2 * h_; ++i) ready_[i] = static_cast<float>(acc_[i]);
    ready_fill_ = static_cast<std::size_t>(allowed);
    ready_read_ = 0;
    out = true;
  }
  std::copy(acc_.begin() + 2 * h_, acc_.end(), acc_.begin());
  std::fill(acc_.end() - 2 * h_, acc_.end(), 0.0);

  c_ = p;
  a_ = a;
  // Advance from the nominal position, not from the matched one, so search offsets do not add up
  // to a drift in speed.
  a_next_ = a + speed_ * static_cast<double>(h_);
  ++grains_;
  // The next reference begins at c_ and the next search at the other bound, so input before both
  // can go.
  const std::int64_t keep_from = std::min(c_, nearest(a_next_) - half - search) - 1;
  const std::int64_t drop = std::clamp<std::int64_t>(keep_from - base_, 0,
                                                     static_cast<std::int64_t>(held_));
  std::memmove(in_.data(), in_.data() + 2 * drop, 2 * (held_ - drop) * sizeof(float));
  held_ -= static_cast<std::size_t>(drop);
  base_ += drop;
  return true;
}

std::size_t TimeStretch::pull(std::span<float> out) {
  const std::size_t want = out.size() / 2;
  std::size_t written = 0;
  while (written < want) {
    if (ready_read_ >= ready_fill_) {
      bool filled = false;
      while (!filled) {
        if (!produce_grain(filled)) return written;
      }
    }
    const std::size_t k = std::min(want - written, ready_fill_ - ready_read_);
    std::copy_n(ready_.data() + 2 * ready_read_, 2 * k, out.data() + 2 * written);
    ready_read_ += k;
    written += k;
  }
  return written;
}

}  // namespace strandel::audio_fx
