/*
 * Checks the biquad filter from two sides: gains measured by rendering a sine through
 * `SmoothBiquad`, and coefficients taken straight from `Coefs::web` where the expected answer is a
 * plain constant. Most rendered checks repeat over the rates in `kRates`, since the coefficients
 * depend on the sample rate. The last test follows a running filter through `retarget`, where the
 * order of calls matters because each one starts from the state the previous one left.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "audio_fx_signal.h"
#include "strandel/audio_fx/biquad.h"

namespace {

using namespace audio_fx_test;
using strandel::audio_fx::Coefs;
using strandel::audio_fx::FilterType;
using strandel::audio_fx::SmoothBiquad;
using strandel::audio_fx::parse_filter_type;

// Gain in dB of a fixed section at `freq`, measured on a rendered sine.
double measured_gain_db(FilterType type, float f0, float q, float gain, double rate, double freq) {
  SmoothBiquad s(type, f0, q, gain, rate, 0.005);
  const std::size_t frames = static_cast<std::size_t>(rate);  // one second
  auto in = sine(freq, rate, frames, 0.25);
  // `process` works in place, so the input is copied to stay available as the reference.
  auto out = in;
  s.process(out);
  // The first half second is skipped so that the filter's start-up response has died away. Input
  // and output are measured over the same window, so only their ratio counts.
  const std::size_t from = frames / 2;
  return db(tone(out, 0, freq, rate, from, frames) / tone(in, 0, freq, rate, from, frames));
}

TEST(AudioFxBiquad, PeakingBandHitsItsGainAndLeavesDistantFrequencies) {
  for (double rate : kRates) {
    SCOPED_TRACE(rate);
    EXPECT_NEAR(measured_gain_db(FilterType::peaking, 1000, 1, 12, rate, 1000), 12.0, 0.1);
    // Two octaves away a Q of 1 leaves about 1 dB of the band's skirt.
    EXPECT_NEAR(measured_gain_db(FilterType::peaking, 1000, 1, 12, rate, 4000), 0.0, 1.1);
    EXPECT_NEAR(measured_gain_db(FilterType::peaking, 1000, 1, 12, rate, 250), 0.0, 1.1);
    // Far away the band is flat.
    EXPECT_NEAR(measured_gain_db(FilterType::peaking, 1000, 1, 12, rate, 50), 0.0, 0.1);
  }
}

TEST(AudioFxBiquad, LowAndHighPassTakeQInDecibels) {
  struct Case {
    FilterType type;
    float q_db;
  };
  // At the corner frequency the gain of these two types equals Q in decibels, which is why `q_db`
  // doubles as the expected result; -3.01 dB is the usual Butterworth corner.
  const Case cases[] = {{FilterType::lowpass, 0},      {FilterType::lowpass, -3.01f},
                        {FilterType::lowpass, 6},      {FilterType::highpass, 0},
                        {FilterType::highpass, -3.01f}, {FilterType::highpass, 12}};
  for (double rate : kRates) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << rate << " type " << int(c.type) << " q " << c.q_db);
      EXPECT_NEAR(measured_gain_db(c.type, 1000, c.q_db, 0, rate, 1000), c.q_db, 0.1);
    }
  }
  // Far into the stop band a low-pass is at least 40 dB down.
  EXPECT_LT(measured_gain_db(FilterType::lowpass, 1000, 0, 0, 48000, 12000), -40);
}

TEST(AudioFxBiquad, ShelvesReachTheirGain) {
  for (double rate : kRates) {
    SCOPED_TRACE(rate);
    EXPECT_NEAR(measured_gain_db(FilterType::lowshelf, 1000, 1, 6, rate, 30), 6.0, 0.1);
    EXPECT_NEAR(measured_gain_db(FilterType::lowshelf, 1000, 1, 6, rate, 15000), 0.0, 0.1);
    EXPECT_NEAR(measured_gain_db(FilterType::highshelf, 1000, 1, -9, rate, 16000), -9.0, 0.15);
    EXPECT_NEAR(measured_gain_db(FilterType::highshelf, 1000, 1, -9, rate, 40), 0.0, 0.1);
    // Shelf midpoint is half the gain in dB.
    EXPECT_NEAR(measured_gain_db(FilterType::lowshelf, 1000, 1, 6, rate, 1000), 3.0, 0.1);
  }
}

TEST(AudioFxBiquad, EdgesAndDegenerateQBecomeConstantGains) {
  const double rate = 48000;
  // As a linear factor this is about 1.995.
  const double a2 = std::pow(10.0, 6.0 / 20);  // gain 6 dB
  struct Case {
    FilterType type;
    double low, high, q_zero;  // NaN: the formula applies
  };
  const double formula = std::nan("");
  // `low` is the constant gain for a frequency of zero or less, `high` the one from half the
  // sample rate upwards, and `q_zero` the one for a Q of zero or less.
  const Case cases[] = {
      {FilterType::lowpass, 0, 1, formula},   {FilterType::highpass, 1, 0, formula},
      {FilterType::bandpass, 0, 0, 1},        {FilterType::notch, 1, 1, 0},
      {FilterType::allpass, 1, 1, -1},        {FilterType::peaking, 1, 1, a2},
      {FilterType::lowshelf, 1, a2, formula}, {FilterType::highshelf, a2, 1, formula},
  };
  // With all but b0 at zero the filter has no memory, and its output is the input times b0.
  const auto expect_constant = [](const Coefs& c, double b0) {
    EXPECT_NEAR(c.b0, b0, 1e-12);
    EXPECT_EQ(c.b1, 0);
    EXPECT_EQ(c.b2, 0);
    EXPECT_EQ(c.a1, 0);
    EXPECT_EQ(c.a2, 0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.type));
    for (float f : {0.0f, -100.0f}) expect_constant(Coefs::web(c.type, f, 1, 6, rate), c.low);
    // 24000 is exactly half of the 48 kHz rate, so the limit itself must already count as the
    // edge.
    for (float f : {24000.0f, 30000.0f}) expect_constant(Coefs::web(c.type, f, 1, 6, rate), c.high);
    for (float q : {0.0f, -2.0f}) {
      const Coefs k = Coefs::web(c.type, 1000, q, 6, rate);
      if (std::isnan(c.q_zero)) {
        // A nonzero feedback term shows that the filter is still a real one and has not collapsed
        // into a constant.
        EXPECT_NE(k.a1, 0);
      } else {
        expect_constant(k, c.q_zero);
      }
    }
  }
}

TEST(AudioFxBiquad, FilterTypeNamesAreExact) {
  EXPECT_EQ(parse_filter_type("highshelf"), FilterType::highshelf);
  EXPECT_EQ(parse_filter_type("allpass"), FilterType::allpass);
  EXPECT_FALSE(parse_filter_type("Peaking"));
  EXPECT_FALSE(parse_filter_type("shelf"));
  EXPECT_FALSE(parse_filter_type(""));
}

TEST(AudioFxBiquad, NewFrequencyGlidesNewTypeSwitchesAtOnce) {
  const double rate = 48000;
  SmoothBiquad s(FilterType::peaking, 1000, 1, 6, rate, 0.005);
  // Sixteen stereo frames, interleaved.
  std::vector<float> buf(2 * 16, 0.0f);

  // Only the type differs from the constructor's settings, so there is nothing to glide and the
  // new coefficients must be in place before any audio is processed.
  s.retarget(FilterType::highshelf, 1000, 1, 6);
  EXPECT_TRUE(s.settled());
  const Coefs want = Coefs::web(FilterType::highshelf, 1000, 1, 6, rate);
  EXPECT_EQ(s.coefs().b0, want.b0);

  s.retarget(FilterType::highshelf, 2000, 1, 6);
  EXPECT_FALSE(s.settled());
  // The share of the distance left after 16 frames: exp(-16 / 240) is about 0.9355, so the first
  // step takes 1000 Hz to about 1064.5 Hz.
  const double k = std::exp(-16 / (0.005 * rate));
  double prev = s.frequency();
  int steps = 0;
  // The cap on steps turns a glide that never settles into a failed test, not an endless loop.
  while (!s.settled() && steps < 1000) {
    s.process(buf);  // one glide step per 16 frames
    const double expect = (prev - 2000) * k + 2000;
    // The step that settles jumps onto the target exactly, so the formula does not hold for it.
    if (!s.settled()) {
      EXPECT_NEAR(s.frequency(), expect, 1e-6);
    }
    prev = s.frequency();
    ++steps;
  }
  EXPECT_TRUE(s.settled());
  EXPECT_EQ(s.frequency(), 2000.0);
  // About 5 ms time constant: settles (to 1e-6) within ~14 constants.
  EXPECT_GT(steps, 30);
  // One time constant is 240 frames or 15 steps, so 14 of them take about 210 steps, inside both
  // bounds.
  EXPECT_LT(steps, 300);
}

}  // namespace
