/*
 * Checks the gains that GainPan applies while it adds mono or stereo sources to a stereo
 * destination. The constructor's gain and pan hold from the first frame, while set_gain() and
 * set_pan() only set targets, which the following mix calls approach frame by frame. Ramp progress
 * therefore carries over from one mix call to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "strandel/audio_fx/gain_pan.h"

namespace {

using strandel::audio_fx::GainPan;

// Pan -1 to 1 maps to an angle from 0 to 90 degrees, with cosine for left and sine for right, so
// the squares sum to 1. Pan 0.5 gives 67.5 degrees: left 0.383, right 0.924. Pan -2 is limited to
// -1.
TEST(AudioFxGainPan, MonoPanIsConstantPower) {
  struct Case {
    float pan;
    double left, right;
  };
  const double c45 = std::cos(std::numbers::pi / 4);
  for (const Case c : {Case{0, c45, c45}, Case{-1, 1, 0}, Case{1, 0, 1}, Case{-2, 1, 0},
                       Case{0.5f, std::cos(0.75 * std::numbers::pi / 2), std::sin(0.75 * std::numbers::pi / 2)}}) {
    SCOPED_TRACE(c.pan);
    GainPan gp(1, c.pan);
    const float src[] = {1.0f, 0.5f};
    float dst[4] = {0, 0, 0.25f, 0.25f};
    gp.mix_mono_into(src, dst);
    EXPECT_NEAR(dst[0], c.left, 1e-7);
    EXPECT_NEAR(dst[1], c.right, 1e-7);
    EXPECT_NEAR(dst[2], 0.25 + 0.5 * c.left, 1e-7);  // added, not overwritten
    EXPECT_NEAR(dst[3], 0.25 + 0.5 * c.right, 1e-7);
  }
}

// The centre leaves both channels alone. Off centre, the side being left fades by a cosine and its
// sine share is added to the other side. At pan 0.5 left keeps 0.5 * 0.707 = 0.354 and right
// becomes 0.25 + 0.354 = 0.604.
TEST(AudioFxGainPan, StereoBalance) {
  struct Case {
    float pan;
    double left, right;  // for L = 0.5, R = 0.25
  };
  const double s45 = std::sin(std::numbers::pi / 4);
  for (const Case c : {Case{0, 0.5, 0.25}, Case{-1, 0.75, 0}, Case{1, 0, 0.75},
                       Case{0.5f, 0.5 * s45, 0.25 + 0.5 * s45},
                       Case{-0.5f, 0.5 + 0.25 * s45, 0.25 * s45}}) {
    SCOPED_TRACE(c.pan);
    GainPan gp(1, c.pan);
    const float src[] = {0.5f, 0.25f};
    float dst[2] = {0, 0};
    gp.mix_stereo_into(src, dst);
    EXPECT_NEAR(dst[0], c.left, 1e-7);
    EXPECT_NEAR(dst[1], c.right, 1e-7);
  }
}

TEST(AudioFxGainPan, GainRampsLinearlyOver256Frames) {
  GainPan gp(1, 0);
  gp.set_gain(0);
  std::vector<float> src(600, 1.0f), dst(600, 0.0f);
  gp.mix_stereo_into(src, dst);
  for (int i = 0; i < 256; ++i) {
    // The first frame has already moved one step, to 255/256, so frame 255 lands on the target.
    ASSERT_NEAR(dst[2 * i], (255 - i) / 256.0, 1e-6) << i;
  }
  EXPECT_EQ(dst[2 * 255], 0.0f);
  for (std::size_t i = 256; i < 300; ++i) ASSERT_EQ(dst[2 * i], 0.0f);

  // A change in the middle of a ramp starts from the gain reached so far.
  GainPan mid(0, 0);
  mid.set_gain(1);
  std::vector<float> half(2 * 128, 0.0f);
  mid.mix_stereo_into(std::vector<float>(256, 1.0f), half);
  mid.set_gain(1);  // the same target restarts nothing
  // Half of the first ramp has run, so the gain is 0.5. The new ramp takes a full 256 frames from
  // there, and its first frame gives 0.5 * 255/256 = 0.498.
  mid.set_gain(0);
  std::vector<float> next(2, 0.0f);
  mid.mix_stereo_into(std::vector<float>(2, 1.0f), next);
  EXPECT_NEAR(next[0], 0.5 * 255 / 256, 1e-6);
}

TEST(AudioFxGainPan, PanTargetsAreLimitedAndRamp) {
  GainPan gp(1, 0);
  gp.set_pan(2);
  EXPECT_EQ(gp.pan_target(), 1.0f);
  std::vector<float> src(2 * 256, 0.5f), dst(2 * 256, 0.0f);
  gp.mix_stereo_into(src, dst);
  // Left fades out gradually; at the end the right side carries L + R.
  for (int i = 1; i < 256; ++i) ASSERT_LE(dst[2 * i], dst[2 * (i - 1)] + 1e-7);
  EXPECT_NEAR(dst[2 * 255], 0.0, 1e-7);
  EXPECT_NEAR(dst[2 * 255 + 1], 1.0, 1e-7);
  gp.set_pan(1);  // unchanged: no ramp restarts
  std::vector<float> again(2, 0.0f);
  gp.mix_stereo_into(std::vector<float>{0.5f, 0.5f}, again);
  EXPECT_NEAR(again[1], 1.0, 1e-7);

  // Mixing stops at the shorter of source and destination.
  GainPan unity(1, 0);
  std::vector<float> short_dst(2 * 2, 0.0f);
  unity.mix_mono_into(std::vector<float>(10, 1.0f), short_dst);
  unity.mix_stereo_into(std::vector<float>(2, 1.0f), short_dst);
  // The stereo source holds one frame, so the second frame of the destination has only the mono
  // share in it.
  EXPECT_NEAR(short_dst[2], std::cos(std::numbers::pi / 4), 1e-7);
}

}  // namespace
