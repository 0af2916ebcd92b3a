/*
 * Drives the high-pass, equalizer and de-esser processors with sines, impulses and silence, and
 * checks both the sound that comes out and the state they report. Each is built from a station's
 * parameter list and a sample rate and works in place, so a test that compares against the input
 * keeps a copy. A later update() takes a new parameter list and either starts a glide, which
 * process() then advances, or takes effect at once. The tests tell these apart by asking whether a
 * section is settled before more audio runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "audio_fx_signal.h"
#include "strandel/audio_fx/deesser.h"
#include "strandel/audio_fx/filters.h"

namespace {

using namespace audio_fx_test;
using namespace strandel::audio_fx;

// Measures the steady gain at one frequency. Half a second of sine goes through and only its
// second half is compared, which keeps the start-up transient out of the figure: at 48 kHz that is
// frames 12000 to 24000. The call runs audio through dsp and so changes its state.
double gain_db(auto& dsp, double rate, double freq, double amp = 0.25) {
  const std::size_t frames = static_cast<std::size_t>(rate / 2);
  auto in = sine(freq, rate, frames, amp);
  auto out = in;
  dsp.process(out);
  const std::size_t from = frames / 2;
  return db(tone(out, 0, freq, rate, from, frames) / tone(in, 0, freq, rate, from, frames));
}

// Slopes 12, 24 and 48 give slope / 12 sections. Other values fall back to two, both a number
// between the steps (36) and the right digits passed as text. No case sets a frequency, so the
// corner stays at its default of 80 Hz.
TEST(AudioFxHpf, SlopeSelectsSectionsAndUnknownSlopesReadAs24) {
  struct Case {
    std::vector<P> params;
    int sections;
  };
  const Case cases[] = {{{}, 2},
                        {{{"slope", num(12)}}, 1},
                        {{{"slope", num(24)}}, 2},
                        {{{"slope", num(48)}}, 4},
                        {{{"slope", num(36)}}, 2},
                        {{{"slope", text("48")}}, 2}};
  for (const auto& c : cases) {
    const Hpf h(station(StationType::hpf, c.params), 48000);
    EXPECT_EQ(h.sections(), c.sections);
    EXPECT_EQ(h.section(0).frequency(), 80.0);
  }
}

TEST(AudioFxHpf, SlopesMeasureAsCascadedSections) {
  for (double rate : kRates) {
    SCOPED_TRACE(rate);
    // One octave below the corner each section adds about 12 dB.
    for (auto [slope, min_atten] : {std::pair{12, 11.0}, {24, 23.0}, {48, 46.0}}) {
      Hpf h(station(StationType::hpf, {{"frequency", num(1000)}, {"slope", num(slope)}}), rate);
      EXPECT_LT(gain_db(h, rate, 250), -min_atten) << slope;
    }
    // Without a slope two sections run, and 5 kHz is far enough above the 100 Hz corner to pass at
    // full level.
    Hpf h(station(StationType::hpf, {{"frequency", num(100)}}), rate);
    EXPECT_NEAR(gain_db(h, rate, 5000), 0.0, 0.05);
  }
}

TEST(AudioFxHpf, FrequencyAboveNyquistSilences) {
  Hpf h(station(StationType::hpf, {{"frequency", num(30000)}}), 48000);
  auto buf = sine(1000, 48000, 1024, 0.5);
  h.process(buf);
  // Nyquist is 24 kHz here. The zeros must be exact from the first sample on, so not even a
  // start-up transient may get out.
  for (float v : buf) ASSERT_EQ(v, 0.0f);
}

TEST(AudioFxHpf, SlopeChangeClearsMemoriesFrequencyChangeGlides) {
  const double rate = 48000;
  auto st = station(StationType::hpf, {{"frequency", num(200)}});
  Hpf h(st, rate);
  auto buf = sine(300, rate, 4800, 0.5);
  h.process(buf);

  // Probe a copy, because running silence through h itself would start to drain the memories that
  // the slope change below has to clear.
  Hpf kept = h;
  std::vector<float> silence(2 * 64, 0.0f);
  kept.process(silence);
  EXPECT_NE(silence[0], 0.0f);  // the memories ring on

  // Going from two sections to four must drop the old memories: anything left in them would sound
  // in the silent block that follows.
  h.update(station(StationType::hpf, {{"frequency", num(200)}, {"slope", num(48)}}));
  EXPECT_EQ(h.sections(), 4);
  std::vector<float> after(2 * 64, 0.0f);
  h.process(after);
  for (float v : after) ASSERT_EQ(v, 0.0f);

  // The slope stays at 48, so only the corner moves, from 200 towards 400 Hz. After 10 ms 200 / e
  // = 73.6 Hz of the way is left, which puts it near 326.4 Hz.
  h.update(station(StationType::hpf, {{"frequency", num(400)}, {"slope", num(48)}}));
  EXPECT_FALSE(h.section(0).settled());
  std::vector<float> block(2 * 16 * 30, 0.0f);  // 30 glide steps = 10 ms
  h.process(block);
  // After one 10 ms time constant about 1/e of the distance is left.
  EXPECT_NEAR((400 - h.section(0).frequency()) / 200, std::exp(-1.0), 0.02);
}

TEST(AudioFxEq, DefaultsAndFlatBandsAreTheIdentity) {
  for (double rate : kRates) {
    std::vector<P> flat;
    for (int b = 0; b < 8; ++b) flat.push_back({"b" + std::to_string(b) + "_enabled", boolean(true)});
    for (const auto& params : {std::vector<P>{}, flat}) {
      Eq eq(station(StationType::eq, params), rate);
      std::vector<float> buf(2 * 512, 0.0f);
      // An impulse contains all frequencies, so getting it back with nothing after it shows that
      // gain and phase are both untouched.
      buf[0] = buf[1] = 1.0f;
      eq.process(buf);
      EXPECT_NEAR(buf[0], 1.0, 1e-6);
      for (std::size_t i = 2; i < buf.size(); ++i) ASSERT_NEAR(buf[i], 0.0, 1e-6) << i;
    }
  }
}

// Numbers out of range are limited: q to 0.1 and 18, gain to -24 dB, frequency to 10 Hz below
// Nyquist (24000 - 10 = 23990). A band is enabled only by a real boolean, not by the number 1. A
// null type counts as absent and gives peaking, while an unknown name or a number gives lowpass.
TEST(AudioFxEq, BandParameterRules) {
  const auto bands = eq_bands(station(StationType::eq,
                                      {{"b0_enabled", num(1)},
                                       {"b1_enabled", boolean(true)},
                                       {"b2_q", num(0)},
                                       {"b2_gain", num(-40)},
                                       {"b3_type", text("shelf")},
                                       {"b4_type", json(nullptr)},
                                       {"b5_type", num(2)},
                                       {"b6_type", text("notch")},
                                       {"b6_q", num(40)},
                                       {"b7_freq", num(30000)}}),
                              48000);
  EXPECT_FALSE(bands[0].enabled);
  EXPECT_TRUE(bands[1].enabled);
  EXPECT_FALSE(bands[2].enabled);
  EXPECT_EQ(bands[2].q, 0.1f);
  EXPECT_EQ(bands[2].gain, -24.0f);
  EXPECT_EQ(bands[3].type, FilterType::lowpass);
  EXPECT_EQ(bands[4].type, FilterType::peaking);
  EXPECT_EQ(bands[5].type, FilterType::lowpass);
  EXPECT_EQ(bands[6].type, FilterType::notch);
  EXPECT_EQ(bands[6].q, 18.0f);
  EXPECT_EQ(bands[7].frequency, 23990.0f);
  EXPECT_EQ(bands[0].frequency, 80.0f);
  EXPECT_EQ(bands[0].type, FilterType::peaking);
  EXPECT_EQ(bands[0].q, 1.0f);

  // The upper limit follows the rate: 16000 / 2 - 10 = 7990 Hz. Band 7 sets no frequency, so its
  // default is limited too.
  const auto low = eq_bands(station(StationType::eq, {{"b5_freq", num(9000)}}), 16000);
  EXPECT_EQ(low[5].frequency, 7990.0f);
  EXPECT_EQ(low[7].frequency, 7990.0f);
  const auto tiny = eq_bands(station(StationType::eq, {}), 30);  // Nyquist - 10 below 10 Hz
  // Here the upper limit would be 15 - 10 = 5 Hz, and the lower limit wins over it.
  EXPECT_EQ(tiny[0].frequency, 10.0f);
}

TEST(AudioFxEq, GainStepGlidesWithoutJumpsAndSettlesExactly) {
  for (double rate : kRates) {
    SCOPED_TRACE(rate);
    auto params = std::vector<P>{{"b4_enabled", boolean(true)}, {"b4_freq", num(1000)}};
    Eq eq(station(StationType::eq, params), rate);
    params.push_back({"b4_gain", num(12)});
    eq.update(station(StationType::eq, params));
    // The share of the distance left after one step of 16 frames, for a 5 ms time constant. At 48
    // kHz this is exp(-16 / 240) = 0.936, so the first step may cover at most about 0.77 of the 12
    // dB.
    const double k = std::exp(-16 / (0.005 * rate));
    std::vector<float> block(2 * 16, 0.0f);
    double prev = 0;
    int steps = 0;
    // The step limit only ends the loop if the glide never settles; the exact check after it then
    // fails.
    while (!eq.section(4).settled() && steps < 2000) {
      eq.process(block);
      const double g = eq.section(4).gain_db();
      // No glide step covers more than its share of the distance left (the
      // last one may snap the final millionth).
      EXPECT_LE(g - prev, (12 - prev) * (1 - k) + 12e-6 + 1e-9);
      EXPECT_GE(g, prev);
      prev = g;
      ++steps;
    }
    // Exact equality holds only because the glide ends by snapping to its target; an exponential
    // approach alone would stop just short.
    EXPECT_EQ(eq.section(4).gain_db(), 12.0);
    EXPECT_NEAR(gain_db(eq, rate, 1000), 12.0, 0.1);
  }
}

TEST(AudioFxEq, TypeChangeIsImmediateAndEnablingRebuilds) {
  const double rate = 48000;
  Eq eq(station(StationType::eq, {{"b0_enabled", boolean(true)}}), rate);
  eq.update(station(StationType::eq, {{"b0_enabled", boolean(true)}, {"b0_type", text("highshelf")},
                                      {"b0_gain", num(6)}}));
  EXPECT_EQ(eq.section(0).type(), FilterType::highshelf);
  // The new gain arrives together with the new type, so it is applied at once too instead of
  // gliding.
  EXPECT_TRUE(eq.section(0).settled());
  EXPECT_EQ(eq.section(0).gain_db(), 6.0);

  // A disabled band retargets silently; enabling applies its settings at once.
  eq.update(station(StationType::eq, {{"b1_gain", num(9)}}));
  EXPECT_FALSE(eq.section(1).settled());
  // The gain target is the same as before and no audio has run in between, so it must be the
  // enabling itself that settles the section.
  eq.update(station(StationType::eq, {{"b1_gain", num(9)}, {"b1_enabled", boolean(true)}}));
  EXPECT_TRUE(eq.enabled(1));
  EXPECT_TRUE(eq.section(1).settled());
  EXPECT_EQ(eq.section(1).gain_db(), 9.0);
}

TEST(AudioFxDeesser, ModesSplitTheBandAsAsked) {
  const double rate = 48000;
  const std::size_t frames = 24000;
  // Loud sibilance at 10 kHz over a quiet 200 Hz tone.
  auto mix = sine(200, rate, frames, 0.1);
  const auto hiss = sine(10000, rate, frames, 0.5);
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += hiss[i];
  // Measure in the second half only, after the envelope has had a quarter of a second to build up.
  const std::size_t from = frames / 2;
  const auto level = [&](const std::vector<float>& v, double f) {
    return tone(v, 0, f, rate, from, frames);
  };

  const auto change_db = [&](const std::vector<float>& out, double f) {
    return db(level(out, f) / level(mix, f));
  };
  const auto run = [&](const char* mode) {
    Deesser d(station(StationType::deesser, {{"mode", text(mode)}}), false, rate);
    auto out = mix;
    d.process(out);
    return out;
  };

  // Split: the low band passes untouched, the high band is reduced.
  const auto split = run("split");
  EXPECT_NEAR(change_db(split, 200), 0.0, 0.2);
  // The bound is looser than for wide mode because the split is gentle: a one-pole lowpass at 6500
  // Hz still passes about 0.58 of a 10 kHz tone into the untouched low band.
  EXPECT_LT(change_db(split, 10000), -2.0);

  // Wide: the whole signal goes down by the same amount.
  const auto wide = run("wide");
  EXPECT_LT(change_db(wide, 200), -6.0);
  EXPECT_NEAR(change_db(wide, 200), change_db(wide, 10000), 0.5);

  // Listen: only the high band x - lowpass(x), without reduction.
  const auto listen = run("listen");
  // The one-pole coefficient for the 6500 Hz split, about 0.573 at 48 kHz. run() sets only the
  // mode, so this is the default frequency.
  const double alpha = 1 - std::exp(-2 * std::numbers::pi * 6500 / rate);
  const auto high_band_db = [&](double f) {
    // z stands for a delay of one sample at frequency f. The formula gives about -34 dB at 200 Hz
    // and -5.5 dB at 10 kHz.
    const std::complex<double> z = std::polar(1.0, -2 * std::numbers::pi * f / rate);
    return db(std::abs(1.0 - alpha / (1.0 - (1 - alpha) * z)));
  };
  EXPECT_NEAR(change_db(listen, 200), high_band_db(200), 0.5);
  EXPECT_LT(change_db(listen, 200), -25);
  EXPECT_NEAR(change_db(listen, 10000), high_band_db(10000), 0.1);

  Deesser quiet(station(StationType::deesser, {}), false, rate);
  std::vector<float> silence(2 * 1024, 0.0f);
  quiet.process(silence);
  // Silence has no finite level in decibels. It must still read as no reduction, and a NaN in the
  // output would fail the comparison with zero.
  EXPECT_EQ(quiet.envelope_db(), 0.0);
  for (float v : silence) ASSERT_EQ(v, 0.0f);
}

}  // namespace
