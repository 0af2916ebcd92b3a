/*
 * Checks a track's chain of audio stations, from the document that describes it to the samples it
 * processes in place. Construction drops inactive stations and builds the rest in order. An update
 * then compares types position by position: a matching station keeps its running state and gets
 * new parameters, and a differing one is built anew. The tests read meters and parameters of the
 * individual stations to tell kept state from fresh state, and cover the export-like start,
 * extreme numbers and reset.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "audio_fx_signal.h"
#include "strandel/audio_fx/track_chain.h"

namespace {

using namespace audio_fx_test;
using namespace strandel::audio_fx;

constexpr double kRate = 48000;

TEST(AudioFxTrackChain, InactiveStationsProcessNothing) {
  // The test sine peaks near -6 dB, below this 0 dB threshold, so a gate that ran in spite of the
  // bypass would have reason to act on it.
  const auto gate = station(StationType::gate, {{"threshold", num(0)}});
  const AudioProcessingChain cases[] = {
      chain({gate}, true),
      chain({station(StationType::gate, {}, false), station(StationType::limiter, {}, false)}),
      chain({station(StationType::unknown), station(StationType::unknown)}),
      chain({}),
  };
  for (const auto& c : cases) {
    TrackChain tc(c, kRate);
    EXPECT_EQ(tc.size(), 0u);
    // The two sides have different levels, so that mixing or swapping channels would also break
    // the comparison.
    auto buf = sine(440, kRate, 256, 0.5, 0.25);
    const auto before = buf;
    tc.process(buf);
    EXPECT_EQ(buf, before);
  }
  // Only the active stations are built, in document order.
  TrackChain tc(chain({station(StationType::eq), station(StationType::unknown),
                       station(StationType::gate, {}, false), station(StationType::passthrough)}),
                kRate);
  ASSERT_EQ(tc.size(), 2u);
  EXPECT_EQ(tc.station(0).type(), StationType::eq);
  EXPECT_EQ(tc.station(1).type(), StationType::passthrough);
}

TEST(AudioFxTrackChain, ChannelModes) {
  struct Case {
    std::vector<P> params;
    float left, right;  // for an input frame (0.5, -0.25)
  };
  // A missing mode, an unknown text or a value that is not text all act as left. The match is
  // case-sensitive, so "Right" falls back too. Mono is the mean of both sides: (0.5 - 0.25) / 2 =
  // 0.125.
  const Case cases[] = {
      {{}, 0.5f, 0.5f},
      {{{"mode", text("left")}}, 0.5f, 0.5f},
      {{{"mode", text("Right")}}, 0.5f, 0.5f},
      {{{"mode", num(2)}}, 0.5f, 0.5f},
      {{{"mode", text("right")}}, -0.25f, -0.25f},
      {{{"mode", text("mono")}}, 0.125f, 0.125f},
      {{{"mode", text("swap")}}, -0.25f, 0.5f},
  };
  for (const auto& c : cases) {
    TrackChain tc(chain({station(StationType::channel, c.params)}), kRate);
    // Two whole frames and half a frame: processing works on complete pairs and must leave the
    // fifth sample as it is.
    std::vector<float> buf = {0.5f, -0.25f, 0.5f, -0.25f, 0.75f};  // odd trailing sample
    tc.process(buf);
    EXPECT_EQ(buf[0], c.left);
    EXPECT_EQ(buf[1], c.right);
    EXPECT_EQ(buf[2], c.left);
    EXPECT_EQ(buf[4], 0.75f);
  }
  TrackChain swap(chain({station(StationType::channel, {{"mode", text("swap")}})}), kRate);
  // A single sample is no complete frame, so even swap has nothing to exchange.
  std::vector<float> one = {0.5f};
  swap.process(one);
  EXPECT_EQ(one[0], 0.5f);

  // An update re-reads the mode.
  swap.update(chain({station(StationType::channel, {{"mode", text("mono")}})}));
  std::vector<float> two = {1.0f, 0.0f};
  swap.process(two);
  EXPECT_EQ(two[0], 0.5f);
}

// Both stations here are recursive filters with memory, so losing their state in the middle of a
// signal is audible and measurable.
AudioProcessingChain filter_chain(double eq_gain) {
  return chain({station(StationType::hpf, {{"frequency", num(200)}}),
                station(StationType::eq, {{"b4_enabled", boolean(true)},
                                          {"b4_freq", num(1000)},
                                          {"b4_gain", num(eq_gain)}})});
}

// Largest absolute difference over both channels, with the bounds given in frames.
double max_diff(const std::vector<float>& a, const std::vector<float>& b, std::size_t from,
                std::size_t to) {
  double m = 0;
  for (std::size_t i = 2 * from; i < 2 * to; ++i) m = std::max(m, double(std::abs(a[i] - b[i])));
  return m;
}

TEST(AudioFxTrackChain, UpdateWithSameTypesKeepsFilterState) {
  const std::size_t frames = 9600, split = 4800;
  const auto in = sine(300, kRate, frames, 0.5);

  // The reference runs through one chain in a single call with the gain fixed at 6, so any
  // difference after the split comes from the update.
  auto reference = in;
  TrackChain(filter_chain(6), kRate).process(reference);

  // Retuned in place: the sine continues without a click.
  auto updated = in;
  TrackChain tc(filter_chain(6), kRate);
  tc.process(std::span<float>(updated).subspan(0, 2 * split));
  tc.update(filter_chain(6.5));
  tc.process(std::span<float>(updated).subspan(2 * split));
  // The first 256 frames after the split are compared, where lost filter memory would show most
  // strongly.
  EXPECT_LT(max_diff(updated, reference, split, split + 256), 0.01);
  double step = 0;
  // Starting four frames early includes the jump across the split itself. Index 2i + 2 is the next
  // sample of the left channel.
  for (std::size_t i = split - 4; i < split + 256; ++i) {
    step = std::max(step, double(std::abs(updated[2 * i + 2] - updated[2 * i])));
  }
  double sine_step = 0;
  // The first 100 frames are skipped, since the filters are still starting up there. The steepest
  // step of the remaining sine is the yardstick for a click, with 10 percent allowed for the
  // slightly higher gain.
  for (std::size_t i = 100; i < split; ++i) {
    sine_step = std::max(sine_step, double(std::abs(reference[2 * i + 2] - reference[2 * i])));
  }
  EXPECT_LT(step, sine_step * 1.1);

  // A chain built anew at the same point starts from empty memories and jumps.
  auto rebuilt = in;
  TrackChain first(filter_chain(6), kRate);
  first.process(std::span<float>(rebuilt).subspan(0, 2 * split));
  TrackChain second(filter_chain(6.5), kRate);
  second.process(std::span<float>(rebuilt).subspan(2 * split));
  EXPECT_GT(max_diff(rebuilt, reference, split, split + 256), 0.05);
}

// The station at this position must hold a compressor; otherwise std::get throws and the test
// fails.
const Compressor& compressor_at(const TrackChain& tc, std::size_t i) {
  return std::get<Compressor>(tc.station(i).dsp());
}

TEST(AudioFxTrackChain, ChangedTypesRebuildByPosition) {
  const auto comp = [](double threshold, bool enabled = true) {
    return station(StationType::compressor, {{"threshold", num(threshold)}}, enabled);
  };
  TrackChain tc(chain({comp(-20), comp(-30), station(StationType::eq)}), kRate);
  auto loud = sine(1000, kRate, 4800, 0.9);
  tc.process(loud);
  const double r0 = compressor_at(tc, 0).reduction_db();
  const double r1 = compressor_at(tc, 1).reduction_db();
  ASSERT_GT(r0, 1.0);
  ASSERT_GT(r1, 1.0);
  // The two reductions must differ, or the check after the update could not tell whose state
  // position 0 kept.
  ASSERT_NE(r0, r1);

  // Disabling the first: position 0 is still a compressor and keeps its
  // running state (now reading the second station's threshold, gliding);
  // position 1 turns from compressor into eq and is built anew.
  tc.update(chain({comp(-20, false), comp(-30), station(StationType::eq)}));
  ASSERT_EQ(tc.size(), 2u);
  EXPECT_EQ(compressor_at(tc, 0).reduction_db(), r0);
  EXPECT_EQ(compressor_at(tc, 0).param(Compressor::kThreshold).target(), -30.0f);
  // The new target is stored at once, but the value stays at -20 because no audio has been
  // processed since the update.
  EXPECT_EQ(compressor_at(tc, 0).param(Compressor::kThreshold).value(), -20.0f);
  EXPECT_EQ(tc.station(1).type(), StationType::eq);

  // Inserting a gate in front shifts every type: all positions are new, and
  // stations created by an update start at their document values.
  tc.update(chain({station(StationType::gate), comp(-40), station(StationType::eq)}));
  ASSERT_EQ(tc.size(), 3u);
  EXPECT_EQ(tc.station(0).type(), StationType::gate);
  // A compressor stood at position 0 before, but position 1 held an eq. State does not follow a
  // station to a new position, so this one starts without reduction.
  EXPECT_EQ(compressor_at(tc, 1).reduction_db(), 0.0);
  EXPECT_EQ(compressor_at(tc, 1).param(Compressor::kThreshold).value(), -40.0f);
  EXPECT_EQ(tc.station(2).type(), StationType::eq);
}

// The lookahead is in seconds: 0.005 at 48 kHz delays the sound by 240 frames, the length of the
// silence fed in later.
TEST(AudioFxTrackChain, ThresholdChangeKeepsEnvelopeAndDelayAndGlides) {
  const auto comp = [](double threshold) {
    return chain({station(StationType::compressor,
                          {{"threshold", num(threshold)}, {"lookahead", num(0.005)}})});
  };
  TrackChain tc(comp(-20), kRate);
  auto loud = sine(1000, kRate, 4800, 0.9);
  tc.process(loud);
  const double r = compressor_at(tc, 0).reduction_db();
  tc.update(comp(-10));
  EXPECT_EQ(compressor_at(tc, 0).reduction_db(), r);
  EXPECT_EQ(compressor_at(tc, 0).param(Compressor::kThreshold).value(), -20.0f);

  // The delay line still holds the sine: the first output frames are not silent.
  std::vector<float> silence(2 * 240, 0.0f);
  tc.process(silence);
  EXPECT_NE(silence[2 * 100], 0.0f);
  // 240 frames are far less than the 4800 of the full glide, so the threshold has left -20 without
  // reaching -10.
  const float mid = compressor_at(tc, 0).param(Compressor::kThreshold).value();
  EXPECT_GT(mid, -20.0f);
  EXPECT_LT(mid, -10.0f);
}

TEST(AudioFxTrackChain, ExportLikeStartGlidesFromDefaults) {
  const auto doc = chain({station(StationType::compressor, {{"threshold", num(-30)}}),
                          station(StationType::hpf, {{"frequency", num(300)}})});
  for (double rate : kRates) {
    SCOPED_TRACE(rate);
    // In this mode the compressor threshold starts at its default of -18 and glides to the
    // document value, whereas the high-pass frequency is at its document value from the beginning.
    auto tc = TrackChain::new_like_export(doc, rate);
    EXPECT_EQ(compressor_at(tc, 0).param(Compressor::kThreshold).value(), -18.0f);
    EXPECT_EQ(std::get<Hpf>(tc.station(1).dsp()).section(0).frequency(), 300.0);

    // At 48 kHz this gives 38 blocks and at 96 kHz 75. The buffer holds exactly one block, so the
    // value can be read after each glide step.
    const auto blocks = static_cast<std::size_t>(std::ceil(0.1 * rate / 128));
    std::vector<float> buf(2 * 128, 0.0f);
    float prev = -18.0f;
    for (std::size_t b = 0; b < blocks; ++b) {
      tc.process(buf);
      const float v = compressor_at(tc, 0).param(Compressor::kThreshold).value();
      // Equality is allowed because the first block only refreshes the value and does not move it.
      EXPECT_LE(v, prev);
      EXPECT_NE(v, -30.0f) << b;
      prev = v;
    }
    tc.process(buf);  // forced settle after the glide length
    EXPECT_EQ(compressor_at(tc, 0).param(Compressor::kThreshold).value(), -30.0f);
    EXPECT_TRUE(compressor_at(tc, 0).param(Compressor::kThreshold).settled());

    // The ordinary constructor does not glide: it starts at the document value.
    EXPECT_EQ(compressor_at(TrackChain(doc, rate), 0).param(Compressor::kThreshold).value(), -30.0f);
  }
}

// A document number beyond single precision (the page sends doubles) must act
// as the limit of its range, not turn the glide into NaN.
TEST(AudioFxTrackChain, NumbersBeyondSinglePrecisionStayFinite) {
  const std::pair<StationType, const char*> params[] = {
      {StationType::gate, "attack"},        {StationType::gate, "range"},
      {StationType::deesser, "frequency"},  {StationType::deesser, "release"},
      {StationType::compressor, "ratio"},   {StationType::compressor, "makeup"},
      {StationType::saturation, "drive"},   {StationType::saturation, "mix"},
      {StationType::limiter, "release"},
  };
  for (const auto& [type, key] : params) {
    // Single precision ends near 3.4e38, so an unchecked conversion would give infinity, and a
    // glide that subtracts infinity from infinity gives NaN.
    for (double value : {1e39, -1e39, 1e300}) {
      SCOPED_TRACE(std::string(key) + " " + std::to_string(value));
      const auto doc = chain({station(type, {{key, num(value)}})});
      // Both ways into a glide are tried: an export-like start from the defaults, and a live chain
      // built with defaults and then updated.
      TrackChain exported = TrackChain::new_like_export(doc, kRate);
      TrackChain live(chain({station(type)}), kRate);
      live.update(doc);
      for (TrackChain* tc : {&exported, &live}) {
        auto buf = sine(1000, kRate, 9600, 0.5);  // past the 100 ms glide
        tc->process(buf);
        for (float v : buf) ASSERT_TRUE(std::isfinite(v));
      }
    }
  }
  // A high-pass retuned far past the Nyquist frequency ends in silence.
  TrackChain hpf(chain({station(StationType::hpf)}), kRate);
  hpf.update(chain({station(StationType::hpf, {{"frequency", num(1e39)}})}));
  auto buf = sine(1000, kRate, 9600, 0.5);
  hpf.process(buf);
  // The first 4800 frames, or 100 ms, are left out to give the retuned filter time to settle.
  for (std::size_t i = 2 * 4800; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0.0f) << i;
}

TEST(AudioFxTrackChain, ResetClearsRunningStateOnly) {
  const auto doc = chain({station(StationType::hpf, {{"frequency", num(500)}}),
                          station(StationType::compressor, {{"lookahead", num(0.005)}}),
                          station(StationType::limiter),
                          station(StationType::saturation),
                          station(StationType::gate, {{"threshold", num(-80)}})});
  TrackChain tc(doc, kRate);
  // A peak of 1.5 is above full scale, so the limiter has to reduce its gain and there is state to
  // clear.
  auto loud = sine(1000, kRate, 4800, 1.5);
  tc.process(loud);
  ASSERT_LT(std::get<Limiter>(tc.station(2).dsp()).gain(), 1.0);
  tc.reset();
  EXPECT_EQ(std::get<Limiter>(tc.station(2).dsp()).gain(), 1.0);
  EXPECT_EQ(compressor_at(tc, 1).reduction_db(), 0.0);
  EXPECT_EQ(std::get<Gate>(tc.station(4).dsp()).envelope(), 0.0);
  // 512 frames are longer than the 240-frame lookahead, so sound left in that delay line would
  // come out within this buffer.
  std::vector<float> silence(2 * 512, 0.0f);
  tc.process(silence);
  for (float v : silence) ASSERT_EQ(v, 0.0f);
}

}  // namespace
