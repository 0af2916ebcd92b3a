/*
 * Tests the compositor in two halves: the LayerBlock tests call functions that turn a layer, a
 * transform and a grade into floats or LUT bytes, and the CompositorTest ones upload small layers,
 * grade them and draw them. In the second half an upload fills a slot first, prepare_grade then
 * binds its curve and LUT textures, and a draw returns the pixels. LUT and curve tables are cached
 * in the compositor and shared between layers, so several tests compare texture pointers to see
 * which table a layer got.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

extern "C" {
#include <libavutil/display.h>
}

#include "support/gpu_fixture.h"
#include "support/video_frames.h"

namespace player::testing {
namespace {

using strandel::color::Grade;
using strandel::color::GradeParams;

// Matches may overlap, since each search resumes one character after the last hit: "aa" is found
// twice in "aaa". The tests use it on captured stderr to tell one warning from several.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Grade values whose position i holds i.
GradeParams numbered() {
  // The flat order is 24 band values, 11 single values, three wheels of 3 and the balance, 45 in
  // all. The EXPECT_EQ at the end holds this filling against to_array, so a changed order there
  // shows up here and not only as a puzzling offset in the block test.
  std::array<float, strandel::color::kGradeParamCount> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  GradeParams p;
  std::copy_n(values.begin(), 24, p.hsl.begin());
  // Entry i takes position 24 + i: exposure is 24, hue 29, temperature 30, vignette 34. The order
  // must follow to_array, not the order of declaration.
  float* singles[] = {&p.exposure, &p.brightness, &p.contrast, &p.saturate, &p.vibrance, &p.hue,
                      &p.temperature, &p.tint, &p.highlights, &p.shadows, &p.vignette};
  for (std::size_t i = 0; i < std::size(singles); ++i) *singles[i] = values[24 + i];
  std::copy_n(values.begin() + 35, 3, p.shadows_wheel.begin());
  std::copy_n(values.begin() + 38, 3, p.midtones_wheel.begin());
  std::copy_n(values.begin() + 41, 3, p.highlights_wheel.begin());
  p.balance = values[44];
  EXPECT_EQ(p.to_array(), values);
  return p;
}

// Carries a size but no textures, which is enough for layer_block and lets the block tests run
// without the GPU fixture.
gpu::LayerTex sized(std::uint32_t w, std::uint32_t h) {
  gpu::LayerTex t;
  t.width = w;
  t.height = h;
  return t;
}

// Because each grade value equals its own flat position, a wrong number in a failure names the
// field that landed in that place.
TEST(LayerBlock, GradeValuesSitWhereTheShaderReadsThem) {
  gpu::LayerTex layer = sized(10, 10);
  layer.lut_bound = true;
  const auto b = gpu::layer_block(layer, {}, numbered(), 10, 10, false);
  // Offsets are in bytes, as a shader layout counts them, and divided by 4 to index floats: byte
  // 160 is b[40].
  const auto vec = [&b](std::size_t byte) { return std::array<float, 4>{b[byte / 4], b[byte / 4 + 1], b[byte / 4 + 2], b[byte / 4 + 3]}; };
  // Temperature and tint (30, 31) come ahead of exposure and brightness (24, 25), so the block
  // does not keep the flat order.
  EXPECT_EQ(vec(160), (std::array<float, 4>{30, 31, 24, 25}));
  EXPECT_EQ(vec(176), (std::array<float, 4>{26, 27, 28, 29}));
  EXPECT_EQ(vec(192), (std::array<float, 4>{32, 33, 34, 0}));
  // The 1 is lut_bound, set above, as a float; 44 is the balance.
  EXPECT_EQ(vec(208), (std::array<float, 4>{1, 44, 0, 0}));
  // Three values a band, padded to 16 bytes: band 7 sits at 224 + 112 = 336, so the wheels can
  // start at 352.
  for (int j = 0; j < 8; ++j) {
    const float f = static_cast<float>(3 * j);
    EXPECT_EQ(vec(224 + 16 * j), (std::array<float, 4>{f, f + 1, f + 2, 0})) << "band " << j;
  }
  for (int k = 0; k < 3; ++k) {
    const float f = static_cast<float>(35 + 3 * k);
    EXPECT_EQ(vec(352 + 16 * k), (std::array<float, 4>{f, f + 1, f + 2, 0})) << "wheel " << k;
  }
}

// A portrait picture on a landscape canvas: fitted, scaled, rotated.
TEST(LayerBlock, FitsPlacesAndTurnsTheQuad) {
  // Fitting scales by min(1920 / 1080, 1080 / 1920) = 0.5625, leaving 607.5 × 1080 pixels. In clip
  // space, where the canvas spans −1 to 1, half that width is 607.5 / 1920 = 0.31640625.
  const gpu::LayerTex portrait = sized(1080, 1920);
  const GradeParams neutral;
  struct Case {
    const char* name;
    strandel::timeline::Transform t;
    // Corners run top-left, top-right, bottom-left, bottom-right, with four floats each: x, y, u,
    // v.
    int corner;
    float x, y;
  };
  strandel::timeline::Transform scaled;
  scaled.scale = 2;
  strandel::timeline::Transform turned;
  // The turn is made in pixels, before dividing by the canvas size: the top-right corner, (303.75,
  // 540) from the centre with y up, goes to (−540, 303.75), which is −540 / 960 and 303.75 / 540.
  // Turning in clip space would distort the picture on a canvas that is not square.
  turned.rotation = 90;
  for (const auto& c : {Case{"fitted top-left", {}, 0, -0.31640625f, 1.0f},
                        Case{"fitted bottom-right", {}, 3, 0.31640625f, -1.0f},
                        Case{"scale 2", scaled, 0, -0.6328125f, 2.0f},
                        Case{"rotation 90 top-right", turned, 1, -0.5625f, 0.5625f}}) {
    SCOPED_TRACE(c.name);
    const auto b = gpu::layer_block(portrait, c.t, neutral, 1920, 1080, false);
    EXPECT_NEAR(b[c.corner * 4], c.x, 1e-5);
    EXPECT_NEAR(b[c.corner * 4 + 1], c.y, 1e-5);
    // The vignette's rectangle is the fitted one whatever the transform: 607.5 × 1080.
    EXPECT_NEAR(b[16], 0.341796875f, 1e-6);
    EXPECT_NEAR(b[17], 0.0f, 1e-6);
    // The margin is (1920 − 607.5) / 2 = 656.25 pixels, and 656.25 / 1920 = 0.341796875. Corner 3
    // holds the opposite edge, measured from 0 to 1 across the canvas.
    EXPECT_NEAR(b[28], 1 - 0.341796875f, 1e-6);
  }
  const auto b = gpu::layer_block(portrait, {}, neutral, 1920, 1080, false);
  // v grows downwards: the bottom-right corner reads (1, 1) and the top-right one (1, 0).
  EXPECT_EQ((std::array<float, 4>{b[4 * 3 + 2], b[4 * 3 + 3], b[4 + 2], b[4 + 3]}), (std::array<float, 4>{1, 1, 1, 0}));
}

// A display matrix as a file gives it (the angle ffprobe reports: a turn
// counter-clockwise to show it; mirrored or not), snapped to the nearest quarter turn: the texel under each shown
// corner and the fitted shape. The 1280×720 picture has 4:3 samples (shown
// 1707×720); turned sideways it stands 720 wide and 1707 high.
TEST(LayerBlock, DisplayMatricesTurnAndMirrorTheCorners) {
  struct Case {
    const char* name;
    double angle;
    bool mirror;
    std::array<float, 4> top_left_then_right;  // source u, v under the shown top-left, then top-right
    bool sideways;
  };
  // Half a turn is listed as −180 because av_display_rotation_get reports it with that sign; 180
  // would fail the angle check in the loop.
  const std::vector<Case> cases = {
      {"none", 0, false, {0, 0, 1, 0}, false},
      {"a quarter counter-clockwise", 90, false, {1, 0, 1, 1}, true},
      {"a quarter clockwise", -90, false, {0, 1, 0, 0}, true},
      {"half", -180, false, {1, 1, 0, 1}, false},
      {"80 degrees: the nearest quarter", 80, false, {1, 0, 1, 1}, true},
      {"30 degrees: upright", 30, false, {0, 0, 1, 0}, false},
      {"mirrored", 0, true, {1, 0, 0, 0}, false},
      {"a quarter and mirrored", 90, true, {1, 1, 1, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int32_t matrix[9];
    // av_display_rotation_set takes a clockwise angle and av_display_rotation_get returns a
    // counter-clockwise one, hence the minus sign.
    av_display_rotation_set(matrix, -c.angle);
    ASSERT_NEAR(av_display_rotation_get(matrix), c.angle, 1e-3) << "the angle ffprobe reports";
    // Flipped only after the angle check, since the flip changes the sign of entries the angle is
    // computed from.
    if (c.mirror) av_display_matrix_flip(matrix, 1, 0);
    gpu::LayerTex layer = sized(1280, 720);
    layer.turn = decode::turn_of(matrix);
    layer.sar = 4.0f / 3;
    const auto b = gpu::layer_block(layer, {}, GradeParams{}, 1000, 1000, false);
    // A quarter counter-clockwise brings the source's right edge to the top, so the shown top-left
    // reads (1, 0) and the shown top-right (1, 1).
    EXPECT_EQ((std::array<float, 4>{b[2], b[3], b[4 + 2], b[4 + 3]}), c.top_left_then_right);
    // Fitted in a square canvas: the longer shown side spans it.
    const float half_w = (b[4] - b[0]) / 2, half_h = (b[1] - b[9]) / 2;
    // 1280 × 4/3 / 720 ≈ 2.37. On a square canvas clip-space lengths keep the ratio of pixels, so
    // the quad's halves can be compared directly; sideways, height and width swap.
    const float shown = 1280.0f * 4 / 3 / 720;
    EXPECT_NEAR(c.sideways ? half_h / half_w : half_w / half_h, shown, 1e-3);
  }
  EXPECT_TRUE(decode::turn_of(nullptr).identity());
  // An all-zero matrix has no angle to snap, so like a missing one it must count as upright.
  const std::int32_t zero[9] = {};
  EXPECT_TRUE(decode::turn_of(zero).identity());
}

// 1.2 is cut to 255, 0.5 × 255 = 127.5 rounds up to 128 and −0.1 is cut to 0. An opaque fourth
// byte follows the three colours of the entry.
TEST(LayerBlock, LutBytesAreClampedAndRounded) {
  const strandel::color::Lut3d lut{.size = 1, .data = {1.2f, 0.5f, -0.1f}};
  EXPECT_EQ(gpu::lut_bytes(lut), (std::vector<std::uint8_t>{255, 128, 0, 255}));
}

// All 8 entries hold one colour, so whatever goes in, that colour comes out, and a drawn pixel
// tells which table was used. Each call makes a new string object, even for equal numbers.
std::shared_ptr<const std::string> cube_of(float r, float g, float b) {
  std::string text = "LUT_3D_SIZE 2\n";
  for (int i = 0; i < 8; ++i) text += std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b) + "\n";
  return std::make_shared<const std::string>(text);
}

// Gives a non-owning pointer for comparing identities, or null when the group has no such binding.
// The layer must have a bind group already, which the tests get by uploading first. They look at
// binding 1 for luma, 4 for the curve and 5 for the LUT.
const gpu::Texture* bound(const gpu::LayerTex& layer, std::uint32_t binding) {
  for (const auto& e : layer.bind_group->entries()) {
    if (e.binding == binding) return e.texture.get();
  }
  return nullptr;
}

class CompositorTest : public GpuTest {
 protected:
  // An opaque grey pixel as a layer with no grade yet. An identity grade gives 128 back, while a
  // flat LUT replaces it with a colour that cannot be mistaken for it.
  gpu::LayerTex fresh() {
    std::optional<gpu::LayerTex> slot;
    const std::uint8_t grey[4] = {128, 128, 128, 255};
    compositor_->upload_rgba(slot, 1, 1, grey);
    return std::move(*slot);
  }
  // Hands only the numeric params to the draw. The LUT and curve are those prepare_grade last
  // bound to the layer, so that call has to come first for them to show.
  std::array<int, 4> drawn(gpu::LayerTex& layer, const Grade& grade) {
    return draw_layer(layer, grade.params, 1, 1).at(0, 0);
  }
};

TEST_F(CompositorTest, LutTablesAreCachedByTextAndIntensity) {
  const auto text = cube_of(1, 0, 0);
  gpu::LayerTex a = fresh(), b = fresh(), c = fresh();
  compositor_->prepare_grade(a, Grade{{{text, 0.5f}}, {}, {}});
  compositor_->prepare_grade(b, Grade{{{text, 1.0f}}, {}, {}});
  compositor_->prepare_grade(c, Grade{{{text, 1.0f}}, {}, {}});
  // Three layers, two tables: the text at 0.5 and the text at 1.0, which b and c share.
  EXPECT_EQ(compositor_->lut_cache_size(), 2u);
  EXPECT_NE(bound(a, 5), bound(b, 5));
  EXPECT_EQ(bound(b, 5), bound(c, 5));
  EXPECT_TRUE(a.lut_bound && b.lut_bound);
  EXPECT_EQ(drawn(b, Grade{{{text, 1.0f}}, {}, {}}), (std::array<int, 4>{255, 0, 0, 255}));
}

TEST_F(CompositorTest, BrokenLutIsReportedOnceAndDrawnWithout) {
  // The header promises 2 × 2 × 2 = 8 entries and one follows, so the table cannot be built.
  const Grade broken{{{std::make_shared<const std::string>("LUT_3D_SIZE 2\n0 0 0\n"), 1.0f}}, {}, {}};
  ::testing::internal::CaptureStderr();
  // A new layer each round means the failure has to be remembered by the compositor; the 20 frames
  // share one text object.
  for (int frame = 0; frame < 20; ++frame) {
    gpu::LayerTex layer = fresh();
    compositor_->prepare_grade(layer, broken);
    EXPECT_FALSE(layer.lut_bound);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "LUT: "), 1u) << err;
}

// A 65-entry table on a GPU whose 3-D textures stop at 33 is resampled to
// fit: the picture keeps the table's colours instead of unwritten texels.
TEST_F(CompositorTest, ALutBeyondTheTextureLimitIsResampledToIt) {
  constexpr int n = 65;
  // Red inverted, green squared, blue kept: bends a straight resample would miss.
  std::string text = "LUT_3D_SIZE 65\n";
  text.reserve(std::size_t(n) * n * n * 24);
  char line[64];
  // Red runs fastest and blue slowest, the entry order of the .cube format.
  for (int b = 0; b < n; ++b) {
    for (int g = 0; g < n; ++g) {
      for (int r = 0; r < n; ++r) {
        const double x = r / 64.0, y = g / 64.0, z = b / 64.0;
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", 1 - x, y * y, z);
        text += line;
      }
    }
  }
  const Grade grade{{{std::make_shared<const std::string>(text), 1.0f}}, {}, {}};
  // Set before prepare_grade, because that is where the table is fitted and its texture made.
  compositor_->limit_lut_edge(33);
  gpu::LayerTex layer = fresh();
  compositor_->prepare_grade(layer, grade);
  ASSERT_TRUE(layer.lut_bound);
  EXPECT_EQ(bound(layer, 5)->width(), 33u);
  // Grey 128: 1 − 0.502, 0.502², 0.502.
  const auto px = drawn(layer, grade);
  EXPECT_NEAR(px[0], 127, 2);
  EXPECT_NEAR(px[1], 64, 2);
  EXPECT_NEAR(px[2], 128, 2);
  EXPECT_EQ(device_->take_error(), 0u);

  // The grid points of the smaller table are the larger one's every other entry.
  const auto fitted = gpu::lut_within(*strandel::color::parse_cube(text), 33);
  ASSERT_EQ(fitted.size, 33u);
  // Entry (r, g, b) = (5, 7, 9), three floats an entry. The step between grids is 64 / 32 = 2, so
  // it must equal entry (10, 14, 18) of the large table.
  const std::size_t at = 3 * (5 + 33 * (7 + 33 * 9));
  EXPECT_NEAR(fitted.data[at], 1 - 10 / 64.0, 1e-5);
  EXPECT_NEAR(fitted.data[at + 1], (14 / 64.0) * (14 / 64.0), 1e-5);
  EXPECT_NEAR(fitted.data[at + 2], 18 / 64.0, 1e-5);
}

TEST_F(CompositorTest, CurveCacheEmptiesPastItsLimit) {
  for (int i = 0; i < 65; ++i) {
    strandel::color::CurveTable curve = strandel::color::identity_curve();
    // Changing one byte is enough to make each curve a different cache entry; 200, used below, is
    // not among the 0 to 64 of this loop.
    curve[0] = static_cast<std::uint8_t>(i);
    gpu::LayerTex layer = fresh();
    compositor_->prepare_grade(layer, Grade{{}, {}, curve});
  }
  EXPECT_EQ(compositor_->curve_cache_size(), 65u);
  strandel::color::CurveTable curve = strandel::color::identity_curve();
  curve[0] = 200;
  gpu::LayerTex layer = fresh();
  compositor_->prepare_grade(layer, Grade{{}, {}, curve});
  // The 66th distinct curve clears the whole cache and then goes in alone, rather than pushing out
  // a single old entry.
  EXPECT_EQ(compositor_->curve_cache_size(), 1u);
}

TEST_F(CompositorTest, NoCurveOrLutAfterBothBindsTheIdentities) {
  // Left ungraded, so its bindings 4 and 5 show which textures stand for no curve and no LUT.
  gpu::LayerTex plain = fresh();
  gpu::LayerTex layer = fresh();
  strandel::color::CurveTable dark{};
  compositor_->prepare_grade(layer, Grade{{{cube_of(0, 0, 1), 1.0f}}, {}, dark});
  ASSERT_TRUE(layer.lut_bound);
  ASSERT_TRUE(layer.curve);
  // The same layer is graded twice: an empty grade has to undo the earlier bindings, not merely
  // add nothing. Without that, the picture would stay blue or black.
  compositor_->prepare_grade(layer, Grade{});
  EXPECT_FALSE(layer.lut_bound);
  EXPECT_FALSE(layer.curve);
  EXPECT_FALSE(layer.lut_key);
  EXPECT_EQ(bound(layer, 4), bound(plain, 4));
  EXPECT_EQ(bound(layer, 5), bound(plain, 5));
  EXPECT_EQ(drawn(layer, Grade{}), (std::array<int, 4>{128, 128, 128, 255}));
}

// A LUT text the project has dropped stays held by the memo, so a new text
// of the same length cannot take its address and be drawn with the old table.
TEST_F(CompositorTest, ANewTextOfEqualLengthGetsItsOwnTable) {
  std::weak_ptr<const std::string> old;
  {
    auto red = cube_of(1, 0, 0);
    old = red;
    gpu::LayerTex layer = fresh();
    compositor_->prepare_grade(layer, Grade{{{red, 1.0f}}, {}, {}});
  }
  // The local string and the layer are gone by now, so only the compositor can still be holding
  // the text.
  EXPECT_FALSE(old.expired());
  // std::to_string writes six decimals for every number, so this text is exactly as long as the
  // red one.
  auto blue = cube_of(0, 0, 1);
  gpu::LayerTex layer = fresh();
  const Grade grade{{{blue, 1.0f}}, {}, {}};
  compositor_->prepare_grade(layer, grade);
  EXPECT_EQ(drawn(layer, grade), (std::array<int, 4>{0, 0, 255, 255}));
}

// A texture side beyond 8,192 cannot be made: the layer is left out, with
// one warning for the source; 8,192 itself is drawn.
TEST_F(CompositorTest, OversizedVideoIsLeftOutWithOneWarning) {
  ::testing::internal::CaptureStderr();
  for (int frame = 0; frame < 5; ++frame) {
    for (const auto& [w, h] : {std::pair{8193, 2}, std::pair{2, 8193}}) {
      // The slot starts filled, so the check below shows that a refused upload empties it instead
      // of leaving the earlier picture in place.
      std::optional<gpu::LayerTex> slot = fresh();
      const std::vector<std::uint8_t> planes(static_cast<std::size_t>(w) * h * 2, 128);
      compositor_->upload(slot, frame_from(planes, w, h, false), "wide.mp4");
      EXPECT_FALSE(slot);
    }
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Ten uploads in two shapes but under one source name give a single warning.
  EXPECT_EQ(count(err, "te groot"), 1u) << err;
  EXPECT_EQ(device_->take_error(), 0u);

  // Luma 235 with chroma 128 is video-range white. Two rows of 8,192 luma bytes are followed by
  // one row of 4,096 chroma pairs.
  std::vector<std::uint8_t> planes(8192 * 2, 235);
  planes.resize(8192 * 2 + 4096 * 2, 128);
  std::optional<gpu::LayerTex> slot;
  compositor_->upload(slot, frame_from(planes, 8192, 2, false), "wide.mp4");
  ASSERT_TRUE(slot);
  const GradeParams neutral;
  const Image image = draw_layer(*slot, neutral, 8192, 2);
  EXPECT_EQ(image.at(4000, 1), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(device_->take_error(), 0u);
}

// Each frame goes into the planes the frame before was not drawn from (so its
// upload never waits for that draw), is the one drawn, and keeps the grade's
// textures bound.
TEST_F(CompositorTest, EachVideoFrameTakesTheOtherPlanesAndKeepsTheGrade) {
  std::optional<gpu::LayerTex> slot;
  const auto frame = [](std::uint8_t y) {
    std::vector<std::uint8_t> planes(4, y);
    planes.insert(planes.end(), {128, 128});
    return frame_from(planes, 2, 2, false);
  };
  std::vector<const gpu::Texture*> luma;
  for (const std::uint8_t y : {60, 200, 120}) {
    compositor_->upload(slot, frame(y));
    ASSERT_TRUE(slot);
    luma.push_back(bound(*slot, 1));
    // With neutral chroma each channel is the luma stretched from 16..235 to 0..255: 60 gives 44 ×
    // 255 / 219 ≈ 51.
    EXPECT_NEAR(draw_layer(*slot, GradeParams{}, 1, 1).at(0, 0)[1], (y - 16) * 255.0 / 219, 2) << int(y);
  }
  // Two sets of planes take turns, so the first and third frames share one and the second has the
  // other.
  EXPECT_NE(luma[0], luma[1]);
  EXPECT_EQ(luma[0], luma[2]);
  const Grade red{{{cube_of(1, 0, 0), 1.0f}}, {}, {}};
  compositor_->prepare_grade(*slot, red);
  const gpu::Texture* lut = bound(*slot, 5);
  // No prepare_grade follows this upload: the bind group for the other planes must take over the
  // LUT by itself.
  compositor_->upload(slot, frame(90));
  EXPECT_EQ(bound(*slot, 5), lut);
  EXPECT_TRUE(slot->lut_bound);
  EXPECT_EQ(drawn(*slot, red), (std::array<int, 4>{255, 0, 0, 255}));
}

}  // namespace
}  // namespace player::testing
