/*
 * Checks how a numeric station parameter glides to a new target in blocks of 128 frames, and how
 * its range limits the value read but not the target kept.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "strandel/audio_fx/station_param.h"

namespace {

using namespace strandel::audio_fx;

// The default is -18 and the allowed range runs from -60 to 0.
const ParamInfo kThreshold{"threshold", -18, -60, 0};

TEST(AudioFxStationParam, GlideFollowsTheBlockRecursionAndForcesTheTarget) {
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(rate);
    const Glide glide = Glide::for_rate(rate);
    // The glide lasts 100 ms rounded up to whole blocks: at 48 kHz, 37.5 becomes 38.
    EXPECT_EQ(glide.blocks, static_cast<std::uint32_t>(std::ceil(0.1 * rate / 128)));
    EXPECT_DOUBLE_EQ(glide.k, std::exp(-128 / (0.01 * rate)));

    StationParam p(-30, kThreshold, true);  // export-like: from the default
    EXPECT_EQ(p.value(), -18.0f);
    EXPECT_EQ(p.target(), -30.0f);
    EXPECT_FALSE(p.settled());

    p.step_block(glide);  // the first block only refreshes the value
    EXPECT_EQ(p.value(), -18.0f);
    // The expected value is rounded to float after each block, as the exact comparison needs;
    // carrying it in double would drift away from the parameter.
    float expect = -18.0f;
    for (std::uint32_t b = 1; b < glide.blocks; ++b) {
      p.step_block(glide);
      expect = static_cast<float>(glide.k * (double{expect} - -30.0) + -30.0);
      ASSERT_EQ(p.value(), expect) << b;
      ASSERT_FALSE(p.settled());
    }
    p.step_block(glide);
    EXPECT_EQ(p.value(), -30.0f);
    EXPECT_TRUE(p.settled());
  }
}

TEST(AudioFxStationParam, ValuesAreLimitedTargetsKeptAndSameTargetRestartsNothing) {
  const Glide glide = Glide::for_rate(48000);
  // Without the export-like start the parameter begins at its target, already settled.
  StationParam p(-90, kThreshold, false);
  EXPECT_EQ(p.value(), -60.0f);
  EXPECT_EQ(p.target(), -90.0f);
  EXPECT_TRUE(p.settled());

  p.retarget(-90);
  EXPECT_TRUE(p.settled());
  p.retarget(12);
  EXPECT_FALSE(p.settled());
  // One step more than the block count is needed, because the first step after a retarget only
  // refreshes the value.
  for (std::uint32_t b = 0; b <= glide.blocks; ++b) p.step_block(glide);
  EXPECT_EQ(p.value(), 0.0f);
  EXPECT_EQ(p.current(), 12.0f);
  EXPECT_TRUE(p.settled());
}

}  // namespace
