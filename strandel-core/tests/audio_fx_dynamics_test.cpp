/*
 * Runs test signals through the compressor, limiter, gate and saturation and checks both the sound
 * and the state they expose. Each processor is built from a `station` of named settings, a flag
 * and a sample rate, then works in place on interleaved stereo. With the flag false the settings
 * apply at once; with it true the tested parameters start at their defaults and glide to the
 * settings. State carries over between `process` calls, so the order and length of the blocks are
 * part of each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audio_fx_signal.h"
#include "strandel/audio_fx/dynamics.h"

namespace {

using namespace audio_fx_test;
using namespace strandel::audio_fx;

// Stereo needs two floats per frame, so left samples sit at `2 * i` and right ones at `2 * i + 1`.
std::vector<float> constant(std::size_t frames, float v) { return std::vector<float>(2 * frames, v); }

// Reads the left channel only, over frames `from` up to but not including `to`; `to` must be the
// larger, or the division breaks down.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double{v[2 * i]} * v[2 * i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// ---------------------------------------------------------------- compressor

TEST(AudioFxCompressor, RmsSineAboveThresholdSettlesByTheRatio) {
  for (double rate : kRates) {
    SCOPED_TRACE(rate);
    Compressor c(station(StationType::compressor,
                         {{"threshold", num(-18)}, {"ratio", num(4)}, {"knee", num(0)}}),
                 false, rate);
    const std::size_t frames = static_cast<std::size_t>(rate * 1.5);
    // A sine's peak is the square root of 2 times its RMS level, so this amplitude is about 0.709.
    const double amp = std::pow(10.0, -6.0 / 20) * std::sqrt(2.0);  // -6 dB RMS
    auto in = sine(1000, rate, frames, amp);
    auto out = in;
    c.process(out);
    const std::size_t from = frames - static_cast<std::size_t>(rate / 2);
    // The input lies 12 dB above the -18 dB threshold. At 4:1 only 12 / 4 = 3 dB of that remains,
    // which makes 9 dB of reduction. The first second is left out to let the detector settle.
    EXPECT_NEAR(db(rms(out, from, frames) / rms(in, from, frames)), -9.0, 0.3);
  }
}

// The arguments are the level relative to the threshold in dB, the ratio and the knee width. Above
// the knee the result is the excess times (1 - 1 / ratio): 8 dB over at 4:1 gives 8 * 0.75 = 6.
TEST(AudioFxCompressor, StaticCurveAndSoftKnee) {
  // Quadratic knee: at the threshold a 6 dB knee at 4:1 wants 0.75 * 3 * 0.25.
  EXPECT_DOUBLE_EQ(Compressor::wanted_reduction(0, 4, 6), 0.5625);
  // A 6 dB knee reaches 3 dB to each side of the threshold, so reduction starts from zero at -3
  // and joins the straight line, 3 * 0.75, at +3.
  EXPECT_DOUBLE_EQ(Compressor::wanted_reduction(-3, 4, 6), 0.0);
  EXPECT_DOUBLE_EQ(Compressor::wanted_reduction(3, 4, 6), 2.25);  // meets the line
  EXPECT_DOUBLE_EQ(Compressor::wanted_reduction(0, 4, 0), 0.0);
  EXPECT_DOUBLE_EQ(Compressor::wanted_reduction(8, 4, 0), 6.0);
  EXPECT_DOUBLE_EQ(Compressor::wanted_reduction(-0.1, 4, 0), 0.0);
  EXPECT_DOUBLE_EQ(Compressor::wanted_reduction(20, 1, 0), 0.0);

  // Rendered: a steady peak level right at the threshold settles at the knee midpoint.
  const double rate = 48000;
  Compressor c(station(StationType::compressor,
                       {{"detection", text("peak")}, {"knee", num(6)}, {"ratio", num(4)}}),
               false, rate);
  // No threshold is set above, so this level has to match the default of -18 dB.
  const float level = static_cast<float>(std::pow(10.0, -18.0 / 20));
  auto buf = constant(48000, level);
  c.process(buf);
  EXPECT_NEAR(c.reduction_db(), 0.5625, 1e-3);
  EXPECT_NEAR(db(buf.back() / level), -0.5625, 1e-3);

  // Ratio 1 never reduces.
  Compressor flat(station(StationType::compressor, {{"ratio", num(1)}, {"detection", text("peak")}}),
                  false, rate);
  auto loud = constant(4800, 1.0f);
  flat.process(loud);
  EXPECT_EQ(flat.reduction_db(), 0.0);
  EXPECT_EQ(loud.back(), 1.0f);
}

TEST(AudioFxCompressor, LookaheadDelaysDryAndWetPaths) {
  struct Case {
    double rate, lookahead, mix;
    std::size_t delay;
  };
  // The delay is lookahead times rate: 0.005 s at 48000 is 240 frames. In the last case 0.02 s is
  // cut to 10 ms, or 960 frames at 96000; its 963 is only a marker that the check below replaces
  // with 960.
  for (const Case c : {Case{48000, 0.01, 0, 480}, Case{48000, 0.005, 1, 240},
                       Case{48000, 0, 1, 0}, Case{44100, 0.01, 0.5, 441},
                       Case{96000, 0.02, 0, 963}}) {  // beyond the range: 10 ms
    SCOPED_TRACE(testing::Message() << c.rate << " " << c.lookahead);
    Compressor comp(station(StationType::compressor, {{"lookahead", num(c.lookahead)},
                                                      {"mix", num(c.mix)},
                                                      {"threshold", num(0)}}),
                    false, c.rate);
    auto buf = constant(1200, 0.0f);
    // A single sample below the threshold keeps its level, so where it comes out shows the delay.
    buf[0] = 0.5f;
    comp.process(buf);
    std::size_t at = 0;
    for (std::size_t i = 0; i < buf.size() / 2; ++i) {
      if (buf[2 * i] != 0) at = i;
    }
    EXPECT_EQ(at, c.delay == 963 ? 960u : c.delay);
    // At mix 0.5 the full value returns only if the dry and wet halves land on the same frame; a
    // path without the delay would leave two smaller samples.
    EXPECT_EQ(buf[2 * at], 0.5f);
  }
}

TEST(AudioFxCompressor, DetectionTextsAndExportLikeStart) {
  const auto det = [](std::vector<P> p) {
    return Compressor(station(StationType::compressor, std::move(p)), false, 48000)
        .param(Compressor::kDetection)
        .value();
  };
  // Detection reads 0 for the exact text "peak"; other capitals, a number or a missing setting
  // give 1.
  EXPECT_EQ(det({{"detection", text("peak")}}), 0.0f);
  EXPECT_EQ(det({{"detection", text("Peak")}}), 1.0f);
  EXPECT_EQ(det({{"detection", num(0)}}), 1.0f);
  EXPECT_EQ(det({}), 1.0f);

  Compressor c(station(StationType::compressor, {{"threshold", num(-30)}}), true, 48000);
  // The glide has not begun, so the default shows and not the -30 that was set.
  EXPECT_EQ(c.param(Compressor::kThreshold).value(), -18.0f);
  auto buf = constant(4800, 0.0f);  // 100 ms
  c.process(buf);
  // Together with the last check this pins the end of the glide: not yet there after 4800 frames,
  // exactly there by 4928, about 102.7 ms.
  EXPECT_GT(c.param(Compressor::kThreshold).value(), -30.0f);
  auto more = constant(128, 0.0f);
  c.process(more);
  EXPECT_EQ(c.param(Compressor::kThreshold).value(), -30.0f);
}

TEST(AudioFxCompressor, LongSilenceSettlesStateToZero) {
  Compressor c(station(StationType::compressor, {}), false, 48000);
  auto loud = sine(1000, 48000, 4800, 0.9);
  c.process(loud);
  // Without reduction to begin with, the zero at the end would prove nothing.
  ASSERT_GT(c.reduction_db(), 1.0);
  std::vector<float> silence(2 * 48000, 0.0f);
  for (int s = 0; s < 10; ++s) c.process(silence);
  // Compared exactly: the state has to land on zero, not linger as an ever smaller remainder.
  EXPECT_EQ(c.reduction_db(), 0.0);
}

// ---------------------------------------------------------------- limiter

// Largest output magnitude including the inter-sample estimates the limiter uses.
double true_peak(const std::vector<float>& v) {
  double peak = 0;
  for (int ch = 0; ch < 2; ++ch) {
    // Each channel starts anew, with silence taken as the sample before the first.
    double q = 0;
    for (std::size_t i = 0; i < v.size() / 2; ++i) {
      const double x = v[2 * i + ch];
      for (double t : {0.0, 0.25, 0.5, 0.75, 1.0}) peak = std::max(peak, std::abs(q + t * (x - q)));
      q = x;
    }
  }
  return peak;
}

TEST(AudioFxLimiter, NothingLeavesAboveTheCeiling) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> full(-1.0f, 1.0f);
  const std::size_t frames = 48000;

  std::vector<std::pair<const char*, std::vector<float>>> signals;
  {
    auto burst = constant(frames, 0.0f);
    std::uniform_int_distribution<std::size_t> where(0, frames - 1);
    for (int k = 0; k < 200; ++k) {
      const std::size_t i = where(rng);
      burst[2 * i] = 2.0f;
      // Every other burst has opposite signs in the two channels, so a limiter that looked at
      // their sum would miss it.
      burst[2 * i + 1] = (k % 2) ? -2.0f : 2.0f;
    }
    // Ten frames that flip between +2 and -2 give the largest swing between neighbouring samples.
    for (std::size_t i = 1000; i < 1010; ++i) burst[2 * i] = burst[2 * i + 1] = (i % 2) ? 2.0f : -2.0f;
    signals.emplace_back("peaks of 2.0", std::move(burst));
    auto lone = constant(frames, 0.0f);
    lone[2 * 500] = lone[2 * 500 + 1] = 2.0f;
    signals.emplace_back("lone peak", std::move(lone));
  }
  {
    std::vector<float> noise(2 * frames);
    for (auto& v : noise) v = full(rng);
    signals.emplace_back("noise", std::move(noise));
  }
  {
    std::vector<float> square(2 * frames);
    // The sign flips every 40 frames, so long flat tops at full level alternate with sudden jumps.
    for (std::size_t i = 0; i < frames; ++i) square[2 * i] = square[2 * i + 1] = (i / 40) % 2 ? 1.0f : -1.0f;
    signals.emplace_back("square", std::move(square));
  }

  struct Setting {
    double ceiling, release, lookahead;
    bool auto_release;
  };
  for (const Setting s : {Setting{-1, 0.05, 0.003, true}, Setting{-6, 0.005, 0.0005, true},
                          Setting{-0.1, 0.005, 0.005, false}}) {
    for (double rate : kRates) {
      for (const auto& [name, signal] : signals) {
        SCOPED_TRACE(testing::Message() << name << " rate " << rate << " ceiling " << s.ceiling
                                        << " lookahead " << s.lookahead);
        Limiter lim(station(StationType::limiter, {{"ceiling", num(s.ceiling)},
                                                   {"release", num(s.release)},
                                                   {"lookahead", num(s.lookahead)},
                                                   {"autoRelease", boolean(s.auto_release)}}),
                    false, rate);
        auto out = signal;
        // Blocks of 600 floats are 300 frames. Feeding the signal in pieces makes the gain and the
        // delay line carry over block edges, as they must in a running stream.
        for (std::size_t at = 0; at < out.size(); at += 2 * 300) {
          lim.process(std::span<float>(out).subspan(at, std::min<std::size_t>(600, out.size() - at)));
        }
        // A ceiling of -1 dB is about 0.891 as a sample value; the tiny factor leaves room for
        // float rounding.
        EXPECT_LE(true_peak(out), std::pow(10.0, s.ceiling / 20) * (1 + 1e-6));
      }
    }
  }
}

TEST(AudioFxLimiter, GainFallsWhenThePeakEntersAndHoldsUntilItLeaves) {
  const double rate = 48000;
  Limiter lim(station(StationType::limiter, {}), false, rate);
  // The default lookahead is 3 ms: 0.003 * 48000 = 144 frames.
  EXPECT_EQ(lim.lookahead(), 144u);
  auto buf = constant(1000, 0.0f);
  buf[2 * 10] = buf[2 * 10 + 1] = 2.0f;
  // The block ends on frame 10, the one with the peak, so the gain is read just after the peak
  // went in and long before it comes out.
  lim.process(std::span<float>(buf).subspan(0, 2 * 11));
  // To bring 2.0 down to the default ceiling of -1 dB, about 0.8913, the gain has to be 0.4456.
  EXPECT_NEAR(lim.gain(), std::pow(10.0, -1.0 / 20) / 2, 1e-6);
  EXPECT_NEAR(lim.gain(), 0.4456, 1e-4);
  lim.process(std::span<float>(buf).subspan(2 * 11));
  // The peak leaves 144 frames later exactly at the ceiling, which requires the gain to have been
  // held all that time.
  EXPECT_NEAR(buf[2 * (10 + 144)], std::pow(10.0, -1.0 / 20), 1e-6);
  EXPECT_GT(lim.gain(), 0.4456);  // released once the peak was out

  const auto auto_release = [](std::vector<P> p) {
    return Limiter(station(StationType::limiter, std::move(p)), false, 48000)
        .param(Limiter::kAutoRelease)
        .value();
  };
  // The boolean false turns auto release off; the number 0, the text "false" and a missing setting
  // leave it on.
  EXPECT_EQ(auto_release({{"autoRelease", boolean(false)}}), 0.0f);
  EXPECT_EQ(auto_release({{"autoRelease", boolean(true)}}), 1.0f);
  EXPECT_EQ(auto_release({{"autoRelease", num(0)}}), 1.0f);
  EXPECT_EQ(auto_release({{"autoRelease", text("false")}}), 1.0f);
  EXPECT_EQ(auto_release({}), 1.0f);
}

TEST(AudioFxLimiter, ResetRestoresUnityGain) {
  Limiter lim(station(StationType::limiter, {}), false, 48000);
  auto loud = constant(64, 1.5f);
  lim.process(loud);
  EXPECT_LT(lim.gain(), 1.0);
  lim.reset();
  EXPECT_EQ(lim.gain(), 1.0);
  auto quiet = constant(512, 0.25f);
  lim.process(quiet);
  // 512 frames outlast the 144 frames of lookahead, so the last sample is input that passed the
  // delay at unity gain.
  EXPECT_EQ(quiet.back(), 0.25f);
  EXPECT_EQ(quiet[0], 0.0f);  // the delay line was cleared
}

// ---------------------------------------------------------------- gate

float dbfs(double d) { return static_cast<float>(std::pow(10.0, d / 20)); }

// One gate goes through all the steps, each relying on the state left by the one before, so they
// cannot be reordered. The levels sit around the default thresholds: -30 dB opens the gate, -50 dB
// closes it, and -43 dB leaves it as it is.
TEST(AudioFxGate, OpensClosesWithHysteresisAndHold) {
  const double rate = 48000;
  Gate g(station(StationType::gate, {}), false, rate);
  EXPECT_EQ(g.lookahead(), 96u);

  // Between the thresholds a closed gate stays closed.
  auto between = constant(4800, dbfs(-43));
  g.process(between);
  EXPECT_FALSE(g.open());
  EXPECT_EQ(g.envelope(), 0.0);

  // Above: opens with a 1 ms attack.
  auto loud = constant(48, dbfs(-30));
  g.process(loud);
  EXPECT_TRUE(g.open());
  // 48 frames are 1 ms, one attack time constant, after which the envelope has covered 1 - 1/e,
  // about 0.632.
  EXPECT_NEAR(g.envelope(), 1 - std::exp(-1.0), 0.01);
  loud = constant(4800, dbfs(-30));
  g.process(loud);
  EXPECT_NEAR(g.envelope(), 1.0, 1e-6);

  // Between the thresholds an open gate stays open.
  between = constant(48000, dbfs(-43));
  g.process(between);
  EXPECT_TRUE(g.open());
  EXPECT_NEAR(g.envelope(), 1.0, 1e-6);

  // Below the close threshold: open for the 960 frames of hold, then closed.
  auto low = constant(960, dbfs(-50));
  g.process(low);
  // The hold is 960 frames, 20 ms; the single frame that follows is the first one that may close
  // the gate.
  EXPECT_TRUE(g.open());
  auto one = constant(1, dbfs(-50));
  g.process(one);
  EXPECT_FALSE(g.open());
  // Falls to the range floor with a 120 ms release.
  auto tail = constant(5760, dbfs(-50));
  g.process(tail);
  // 5760 frames are 120 ms, one release constant. The envelope falls towards the floor of 0.001
  // (-60 dB), not zero, and stands near 0.3685.
  EXPECT_NEAR(g.envelope(), 0.001 + (1 - 0.001) * std::exp(-1.0), 0.01);
  tail = constant(96000, dbfs(-50));
  g.process(tail);
  EXPECT_NEAR(g.envelope(), 0.001, 1e-6);
  // A closed gate still lets the signal through, scaled by the floor.
  EXPECT_NEAR(tail.back(), dbfs(-50) * 0.001, 1e-9);
}

// ---------------------------------------------------------------- saturation

TEST(AudioFxSaturation, SmallSignalAtZeroDrivePassesAtUnity) {
  for (double rate : kRates) {
    // The tube mode has different slopes above and below zero, so it has no single small-signal
    // gain to hold against unity.
    for (const char* mode : {"soft", "transistor", "hard"}) {
      SCOPED_TRACE(testing::Message() << rate << " " << mode);
      Saturation s(station(StationType::saturation, {{"drive", num(0)}, {"mode", text(mode)}}),
                   false, rate);
      const std::size_t frames = static_cast<std::size_t>(rate / 2);
      auto in = sine(1000, rate, frames, 0.01);  // -40 dB
      auto out = in;
      s.process(out);
      // Measuring from frame 1000 skips the start-up of the oversampling filters.
      EXPECT_NEAR(db(tone(out, 0, 1000, rate, 1000, frames) / tone(in, 0, 1000, rate, 1000, frames)),
                  0.0, 0.1);
    }
  }
}

// The mode numbers are 0 soft, 1 tube, 2 transistor and 3 hard, as paired with their names in
// `MatchesTheRingOversampler`.
TEST(AudioFxSaturation, Curves) {
  for (double mode : {0.0, 2.0, 3.0}) {
    for (double u : {0.1, 0.5, 0.9, 1.0, 1.1, 2.0, 10.0}) {
      EXPECT_DOUBLE_EQ(Saturation::shape(-u, mode), -Saturation::shape(u, mode)) << mode << " " << u;
    }
  }
  // The tube curve is deliberately lopsided: its negative half is steeper.
  EXPECT_NEAR(Saturation::shape(0.5, 1), 0.95 * std::tanh(0.5), 1e-15);
  EXPECT_NEAR(Saturation::shape(-0.5, 1), 0.85 * std::tanh(-0.65), 1e-15);
  for (double u : {1e-9, 0.01, 0.3, 1.0, 3.0, 19.9, 25.0}) {
    EXPECT_NEAR(Saturation::shape(u, 0), std::tanh(u), 1e-15) << u;
  }
  EXPECT_DOUBLE_EQ(Saturation::shape(0.5, 3), 0.5);
  // The hard curve is still linear at 0.5 but has already bent to 0.9 here, and it reaches 1 at
  // 2.0.
  EXPECT_NEAR(Saturation::shape(1.0, 3), 0.9, 1e-12);
  EXPECT_DOUBLE_EQ(Saturation::shape(2.0, 3), 1.0);
  EXPECT_DOUBLE_EQ(Saturation::shape(1.0, 2), 0.5);
  for (double mode : {0.0, 1.0, 2.0, 3.0}) EXPECT_LE(std::abs(Saturation::shape(50, mode)), 1.0);
}

// The oversampler written out as two 15-entry rings: write 2x then 0 and
// filter each, shape both, write both into the down ring filtering the first.
std::vector<float> ring_reference(const std::vector<float>& in, double drive_db, double mode) {
  const auto& h = Saturation::kHalfBand;
  const double d = std::pow(10.0, drive_db / 20);
  // Takes back half of the drive in dB: 12 dB is a factor of about 3.98, compensated by about
  // 0.501, or -6 dB. The `max` keeps a drive below 0 dB from being boosted.
  const double comp = 1 / std::sqrt(std::max(d, 1.0));
  std::vector<float> out(in.size());
  for (int ch = 0; ch < 2; ++ch) {
    float up[15] = {}, down[15] = {};
    std::size_t wu = 0, wd = 0;
    const auto push = [&](float* ring, std::size_t& w, float x) {
      ring[w] = x;
      double y = 0;
      // h[0] meets the sample just written and higher `k` reach further back. Adding 15 first
      // keeps the unsigned index from wrapping below zero.
      for (std::size_t k = 0; k < 15; ++k) y += h[k] * ring[(w + 15 - k) % 15];
      w = (w + 1) % 15;
      return y;
    };
    for (std::size_t i = 0; i < in.size() / 2; ++i) {
      const double x = in[2 * i + ch];
      // Inserting a zero after each sample halves the level, so the sample is doubled to make up
      // for it.
      const double y0 = push(up, wu, static_cast<float>(2 * x));
      const double y1 = push(up, wu, 0.0f);
      const double z = push(down, wd, static_cast<float>(Saturation::shape(y0 * d, mode)));
      // Going back to the original rate drops every second result, but the sample must still enter
      // the ring, or the filter's history would be wrong for the next frame.
      push(down, wd, static_cast<float>(Saturation::shape(y1 * d, mode)));
      out[2 * i + ch] = static_cast<float>(z * comp);
    }
  }
  return out;
}

TEST(AudioFxSaturation, MatchesTheRingOversampler) {
  for (auto [name, mode] : {std::pair{"soft", 0.0}, {"tube", 1.0}, {"transistor", 2.0}, {"hard", 3.0}}) {
    SCOPED_TRACE(name);
    Saturation s(station(StationType::saturation, {{"drive", num(12)}, {"mode", text(name)}}),
                 false, 48000);
    auto in = sine(700, 48000, 2000, 0.8, 0.3);
    auto out = in;
    s.process(out);
    const auto want = ring_reference(in, 12, mode);
    // ASSERT ends the test at the first mismatch, where EXPECT could report thousands.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], 1e-6) << i;
  }
}

TEST(AudioFxSaturation, MixZeroIsDryAndExportLikeDriveGlides) {
  Saturation dry(station(StationType::saturation, {{"mix", num(0)}, {"drive", num(24)}}), false, 48000);
  auto in = sine(300, 48000, 2048, 0.9);
  auto out = in;
  dry.process(out);
  // Exact equality means that at mix 0 the dry signal is neither delayed nor touched, in spite of
  // 24 dB of drive.
  EXPECT_EQ(out, in);

  Saturation s(station(StationType::saturation, {{"drive", num(18)}}), true, 48000);
  EXPECT_EQ(s.param(Saturation::kDrive).value(), 6.0f);
  auto buf = constant(4800, 0.0f);
  s.process(buf);
  // After 100 ms the glide from 6 to 18 dB is within 1 dB of its end; the 256 frames that follow
  // must land it exactly.
  EXPECT_GT(s.param(Saturation::kDrive).value(), 17.0f);
  auto more = constant(256, 0.0f);
  s.process(more);
  EXPECT_EQ(s.param(Saturation::kDrive).value(), 18.0f);
}

}  // namespace
