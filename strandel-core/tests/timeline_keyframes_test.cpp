#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "strandel/model.h"
#include "strandel/timeline.h"

namespace strandel::timeline {
namespace {

using model::Easing;
using model::Keyframe;

TEST(TimelineKeyframes, Interpolate) {
  const auto two = [](Easing e) { return std::vector<Keyframe>{{0, 0, e}, {2, 10, Easing::linear}}; };
  struct Case {
    std::vector<Keyframe> keys;
    double t;
    std::optional<double> want;
  } cases[] = {
      {two(Easing::linear), -1, 0},
      {two(Easing::linear), 0, 0},
      {two(Easing::linear), 1, 5},
      {two(Easing::linear), 2, 10},
      {two(Easing::linear), 3, 10},
      {two(Easing::easeIn), 1, 2.5},
      {two(Easing::easeOut), 1, 7.5},
      {two(Easing::easeInOut), 0.5, 1.25},
      {two(Easing::easeInOut), 1, 5},
      {two(Easing::easeInOut), 1.5, 8.75},
      {two(Easing::other), 1, 5},  // a name the reader did not know: linear
      {{{0, 0, Easing::linear}, {2, 10, Easing::easeIn}}, 1, 5},  // the last key's easing is never used
      {{{0, 0, Easing::hold}, {1, 5, Easing::linear}, {2, 10, Easing::linear}}, 0.5, 0},
      {{{0, 0, Easing::hold}, {1, 5, Easing::linear}, {2, 10, Easing::linear}}, 1, 0},
      {{{0, 0, Easing::hold}, {1, 5, Easing::linear}, {2, 10, Easing::linear}}, 1.5, 7.5},
      {{{0, 0, Easing::linear}, {1, 5, Easing::hold}}, 1, 5},  // a held key ending on the last key
      {{{1, 3, Easing::linear}, {1, 8, Easing::linear}}, 1, 3},
      {{{0, 0, Easing::linear}, {1, 3, Easing::linear}, {1, 8, Easing::linear}, {2, 9, Easing::linear}}, 1, 3},
      {{{7, 4, Easing::linear}}, -100, 4},
      {{{7, 4, Easing::linear}}, 100, 4},
      // Out of time order: the list is walked as it is, the first bracketing pair wins.
      {{{0, 0, Easing::linear}, {4, 40, Easing::linear}, {2, 100, Easing::linear}, {6, 60, Easing::linear}}, 3, 30},
      {{{0, 0, Easing::linear}, {4, 40, Easing::linear}, {2, 100, Easing::linear}, {6, 60, Easing::linear}}, 5, 70},
      {{}, 1, std::nullopt},
      {two(Easing::linear), std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = interpolate(c.keys, c.t);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "t=" << c.t;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << "t=" << c.t << " keys=" << c.keys.size();
    }
  }
}

model::Clip clip_of(const std::string& json) {
  auto p = model::Project::from_json(R"({"timeline":{"tracks":[{"clips":[)" + json + "]}]}}");
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return p ? p->timeline.tracks[0].clips[0] : model::Clip{};
}

TEST(TimelineKeyframes, EffectsAt) {
  const auto c = clip_of(R"({"duration":4,"effects":{"opacity":100,"pan":0.5,"x":3,"lut":{"cubeText":"T"}},
      "keyframes":{"opacity":[[0,0],[4,80]],"pan":[[0,-1],[4,1]],"Opacity":[[0,7]],"scale":[],
                   "vignette":[[1,10],[3,20]]}})");
  EXPECT_EQ(c.effects_at(10).opacity, 80.0);  // limited to the duration
  EXPECT_EQ(c.effects_at(-2).opacity, 0.0);   // limited to the start
  const auto mid = c.effects_at(2);
  EXPECT_EQ(mid.opacity, 40.0);
  EXPECT_EQ(mid.pan, 0.5);        // not animatable: its keys are ignored
  EXPECT_EQ(mid.x, 3.0);          // static, no keys
  EXPECT_FALSE(mid.scale);        // an empty key list keeps the absent value
  EXPECT_EQ(mid.vignette, 15.0);  // keyed without a static value
  // The copy shares the cube text and leaves the clip as it was.
  EXPECT_EQ(mid.lut->cube_text.get(), c.effects->lut->cube_text.get());
  EXPECT_EQ(c.effects->opacity, 100.0);
  EXPECT_FALSE(c.effects->vignette);

  const auto keyed_only = clip_of(R"({"duration":2,"keyframes":{"scale":[[0,50],[2,150]]}})").effects_at(1);
  EXPECT_EQ(keyed_only.scale, 100.0);
  EXPECT_FALSE(keyed_only.x || keyed_only.opacity || keyed_only.hsl || keyed_only.lut);

  // A negative duration counts as 0: every time is evaluated at the start.
  EXPECT_EQ(clip_of(R"({"duration":-3,"keyframes":{"hue":[[0,5],[1,9]]}})").effects_at(0.5).hue, 5.0);
}

TEST(TimelineKeyframes, FieldMutNamesTheSeventeenAnimatableFields) {
  model::Effects e;
  const char* animatable[] = {"x",          "y",           "scale",    "rotation", "opacity",    "volume",
                              "exposure",   "brightness",  "contrast", "saturate", "vibrance",   "temperature",
                              "tint",       "highlights",  "shadows",  "hue",      "vignette"};
  for (const char* name : animatable) {
    auto* f = e.field_mut(name);
    ASSERT_NE(f, nullptr) << name;
    *f = 1;
  }
  EXPECT_TRUE(e.x && e.vignette && e.volume && e.shadows);
  EXPECT_FALSE(e.pan || e.eq_low);
  for (const char* name : {"pan", "eqLow", "eqMid", "eqHigh", "hsl", "curve", "grading", "lut", "X", "opacity ", ""}) {
    EXPECT_EQ(e.field_mut(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace strandel::timeline
