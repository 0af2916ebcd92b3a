/*
 * Checks two stereo speed changers: one resamples, so pitch moves with speed, and the other
 * overlaps grains, so pitch stays. Both run the same cycle: push interleaved frames, which may be
 * taken in part, signal the end of the input, then pull until nothing comes. A helper runs that
 * cycle over whole signals, while the buffer tests push and pull by hand to pin down when output
 * appears and when room is made.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio_fx_signal.h"
#include "strandel/audio_fx/speed.h"

namespace {

using namespace audio_fx_test;
using strandel::audio_fx::TimeStretch;
using strandel::audio_fx::Varispeed;

// Feeds `in` in blocks as the player does, ends the input, drains the tail.
template <class Stream>
std::vector<float> render(Stream& s, const std::vector<float>& in, std::size_t block = 4096) {
  // Sizes in this helper are frames, and a frame is two floats, hence the factors of two.
  std::vector<float> out, chunk(2 * block);
  std::size_t at = 0;
  const std::size_t frames = in.size() / 2;
  while (at < frames) {
    const std::size_t offer = std::min(block, frames - at);
    // A push may accept fewer frames than offered, so the position advances by what was taken. The
    // pulls below make room before the remainder is offered again.
    at += s.push(std::span<const float>(in).subspan(2 * at, 2 * offer));
    if (at == frames) s.set_ended();
    std::size_t got;
    while ((got = s.pull(chunk)) > 0) out.insert(out.end(), chunk.begin(), chunk.begin() + 2 * got);
  }
  // Empty input never enters the loop above, so the end has to be signalled here as well.
  s.set_ended();
  std::size_t got;
  while ((got = s.pull(chunk)) > 0) out.insert(out.end(), chunk.begin(), chunk.begin() + 2 * got);
  return out;
}

TEST(AudioFxVarispeed, DoubleSpeedHalvesLengthAndDoublesPitch) {
  for (double rate : kRates) {
    SCOPED_TRACE(rate);
    Varispeed v(2.0);
    const auto frames = static_cast<std::size_t>(rate);
    const auto out = render(v, sine(440, rate, frames, 0.5));
    EXPECT_EQ(out.size() / 2, frames / 2);
    const std::size_t n = out.size() / 2;
    // The first quarter is left out of the measurement so that the start of the stream does not
    // blur the peak.
    EXPECT_NEAR(peak_frequency(out, rate, n / 4, n, 860, 900, 0.5), 880, 1.0);
  }
}

TEST(AudioFxVarispeed, UnitAndHalfSpeedOutputs) {
  std::vector<float> in;
  for (int i = 0; i < 8; ++i) {
    in.push_back(static_cast<float>(i));
    in.push_back(static_cast<float>(-i));
  }
  Varispeed unit(1.0);
  // Left carries i and right carries -i, so a mixed-up channel or a shifted frame shows in the
  // values.
  ASSERT_EQ(unit.push(in), 8u);
  std::vector<float> out(2 * 16);
  // The last frame is held back until the input ends or more arrives.
  EXPECT_EQ(unit.pull(out), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[2 * i], float(i));
  EXPECT_EQ(unit.pull(out), 0u);
  unit.set_ended();
  EXPECT_EQ(unit.pull(out), 1u);
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(out[1], -7.0f);

  Varispeed half(0.5);
  half.push(in);
  half.set_ended();
  // Eight frames at half speed are read at 0, 0.5, up to 7.5, which makes 16 frames and exactly
  // fills the buffer. Output frame 2i is input frame i, at float index 4i, and the frame after it
  // is the average of i and i + 1.
  ASSERT_EQ(half.pull(out), 16u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(out[4 * i], float(i));
    EXPECT_EQ(out[4 * i + 2], i + 0.5f);
  }
  EXPECT_EQ(out[4 * 7 + 2], 7.0f);  // the last frame has no successor
}

TEST(AudioFxVarispeed, OddSpeedsAndBufferLimits) {
  // A speed that is not finite falls back to 1, while finite speeds are limited to the range 0 to
  // 1024.
  EXPECT_EQ(Varispeed(std::numeric_limits<double>::quiet_NaN()).speed(), 1.0);
  EXPECT_EQ(Varispeed(std::numeric_limits<double>::infinity()).speed(), 1.0);
  EXPECT_EQ(Varispeed(-3).speed(), 0.0);
  EXPECT_EQ(Varispeed(5000).speed(), 1024.0);

  // At speed zero the read position never advances, so the first frame repeats for as long as
  // output is asked for. Draining such a stream until it is empty would not finish.
  Varispeed still(0);
  const std::vector<float> in = {0.25f, 0.5f, 1.0f, 1.0f};
  still.push(in);
  std::vector<float> out(2 * 5);
  EXPECT_EQ(still.pull(out), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[2 * i], 0.25f);

  Varispeed v(1.0);
  std::vector<float> none(2 * 4);
  EXPECT_EQ(v.pull(none), 0u);
  const std::vector<float> big(2 * (Varispeed::kCapacity + 10), 0.1f);
  // A push larger than the buffer is cut to the capacity, and the return value tells the caller
  // how much to offer again.
  EXPECT_EQ(v.push(big), Varispeed::kCapacity);
  EXPECT_EQ(v.push(big), 0u);
  EXPECT_EQ(v.pull(none), 4u);
  EXPECT_EQ(v.push(big), 4u);  // room made by the frames consumed
}

TEST(AudioFxTimeStretch, GrainSizesFollowTheRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t grain, search;
  };
  // The sizes fit a grain of 20 ms rounded down to an even count, at least 16, and a search range
  // of 15 ms rounded down, at least 4. For 44150 Hz, 883 becomes 882 and 662.25 becomes 662. For
  // 100 Hz, both minimums apply.
  for (const Case c : {Case{48000, 960, 720}, Case{44100, 882, 661}, Case{96000, 1920, 1440},
                       Case{44150, 882, 662}, Case{500, 16, 7}, Case{100, 16, 4}}) {
    TimeStretch t(c.rate, 1.0);
    EXPECT_EQ(t.grain(), c.grain) << c.rate;
    EXPECT_EQ(t.hop(), c.grain / 2) << c.rate;
    EXPECT_EQ(t.search(), c.search) << c.rate;
  }
  // Speeds are limited to 0.05 to 16, so unlike the resampler this stream cannot stand still.
  EXPECT_EQ(TimeStretch(48000, 0).speed(), 0.05);
  EXPECT_EQ(TimeStretch(48000, -1).speed(), 0.05);
  EXPECT_EQ(TimeStretch(48000, 100).speed(), 16.0);
  EXPECT_EQ(TimeStretch(48000, std::nan("")).speed(), 1.0);
}

TEST(AudioFxTimeStretch, FirstOutputNeedsTheSecondGrainsInput) {
  TimeStretch t(48000, 1.0);
  // 1680 frames are one grain of 960 plus the search range of 720. One frame less must give
  // nothing, and the last frame releases one hop of 480.
  const auto in = sine(440, 48000, 1680, 0.5);
  std::vector<float> out(2 * 1024);
  ASSERT_EQ(t.push(std::span<const float>(in).subspan(0, 2 * 1679)), 1679u);
  EXPECT_EQ(t.pull(out), 0u);
  EXPECT_EQ(t.pull(out), 0u);  // asking again changes nothing
  ASSERT_EQ(t.push(std::span<const float>(in).subspan(2 * 1679)), 1u);
  EXPECT_EQ(t.pull(out), 480u);
  // At unit speed the stream plays through with the input's timing.
  for (std::size_t i = 0; i < 480; ++i) ASSERT_NEAR(out[2 * i], in[2 * i], 1e-4) << i;
}

TEST(AudioFxTimeStretch, HalfSpeedDoublesLengthAndKeepsPitch) {
  for (std::uint32_t rate : {44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    TimeStretch t(rate, 0.5);
    const auto frames = static_cast<std::size_t>(rate);
    const auto out = render(t, sine(440, rate, frames, 0.5));
    EXPECT_EQ(out.size() / 2, 2 * frames);
    const std::size_t n = out.size() / 2;
    // The middle half of the output is measured, away from the start and the tail.
    EXPECT_NEAR(peak_frequency(out, rate, n / 4, 3 * n / 4, 430, 450, 0.25), 440, 2.0);
    EXPECT_GT(t.searches(), 0u);
    // Level stays near the input's (windows at half overlap sum to one).
    EXPECT_NEAR(db(tone(out, 0, 440, rate, n / 4, 3 * n / 4) / 0.5), 0.0, 1.0);
  }
}

TEST(AudioFxTimeStretch, OutputLengthFollowsTheTailRule) {
  for (double speed : {0.5, 0.75, 1.0, 1.5, 2.0, 3.3, 16.0}) {
    for (std::size_t frames : {0u, 100u, 4801u, 30000u}) {
      SCOPED_TRACE(testing::Message() << speed << " " << frames);
      TimeStretch t(48000, speed);
      const auto out = render(t, sine(300, 48000, frames, 0.3), 1000);
      // The length is rounded up: 100 frames at 0.75 give 134, and 4801 at 2.0 give 2401. Zero
      // frames must give zero, without any lead-in leaking out.
      EXPECT_EQ(out.size() / 2, static_cast<std::size_t>(std::ceil(frames / speed)));
    }
  }
}

TEST(AudioFxTimeStretch, FullBufferTakesNothing) {
  TimeStretch t(48000, 1.0);
  // This adds up to 15136 frames. The lead-in of 1200 already occupies part of it, so a new stream
  // accepts 13936.
  const std::size_t capacity = 960 + 2 * 720 + 18 * 480 + 4096;
  const std::vector<float> big(2 * (capacity + 100), 0.1f);
  EXPECT_EQ(t.push(big), capacity - (720 + 480));  // the lead-in silence is held
  EXPECT_EQ(t.push(big), 0u);
  std::vector<float> out(2 * 480);
  EXPECT_EQ(t.pull(out), 480u);
  EXPECT_GT(t.push(big), 0u);
}

TEST(AudioFxTimeStretch, SilenceNeverSearches) {
  TimeStretch t(48000, 1.3);
  const auto out = render(t, std::vector<float>(2 * 20000, 0.0f));
  // The grain count proves that the stream really advanced, so the zero search count does not come
  // from idling.
  EXPECT_EQ(t.searches(), 0u);
  EXPECT_GT(t.grains(), 10u);
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

}  // namespace
