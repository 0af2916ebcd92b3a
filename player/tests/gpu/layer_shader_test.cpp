/*
 * Compares what the layer shader draws with a reference computed on the CPU, pixel by pixel. Each
 * test uploads a frame or RGBA picture, draws it at its own size, and rebuilds the expected bytes
 * from the same source and the block that layer_block gives for it. The YUV tests cover range, bit
 * depth, chroma size and HDR transfer; the RGBA tests cover each grading step, sRGB targets and
 * alpha. Hand-computed anchors guard against shader and reference being wrong in the same way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "strandel/color/lut.h"
#include "strandel/color/pixel.h"
#include "support/gpu_fixture.h"
#include "support/layer_reference.h"
#include "support/video_frames.h"

namespace player::testing {
namespace {

namespace ref = reference;
namespace color = strandel::color;
using strandel::color::Grade;
using strandel::color::GradeParams;

// In byte levels out of 255, for a single channel of a single pixel. It leaves room for rounding
// in the shader, the textures and the target.
constexpr int kTolerance = 2;
const GradeParams kNeutral{};

// The largest channel difference between two pictures of the same size.
int max_difference(const Image& a, const std::vector<std::uint8_t>& b) {
  // Alpha counts as a channel too. b must have at least as many bytes as a.
  int worst = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) worst = std::max(worst, std::abs(a.rgba[i] - int{b[i]}));
  return worst;
}

// Finds what the largest difference lets through: a shift of one or two levels over the whole
// picture.
double mean_difference(const Image& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) sum += std::abs(a.rgba[i] - int{b[i]});
  return sum / static_cast<double>(a.rgba.size());
}

// The reference picture of a layer filling the canvas 1:1, graded by
// `params`: `source` gives each pixel's colour and alpha before grading.
std::vector<std::uint8_t> expected(std::uint32_t w, std::uint32_t h, const gpu::LayerBlock& block,
                                   const GradeParams& params,
                                   const std::function<std::array<float, 4>(std::uint32_t, std::uint32_t)>& source,
                                   const color::Tables& tables = {}) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto s = source(x, y);
      // Positions are pixel centres from 0 to 1, the coordinates the vignette depends on; using
      // corners would shift it by half a pixel.
      const color::Rgb c = color::grade_pixel({s[0], s[1], s[2]}, params, tables, {(x + 0.5f) / w, (y + 0.5f) / h});
      // The source alpha is cut to 0..1 and scaled by block[32], and the colour is multiplied by
      // the result, because the target holds premultiplied colour.
      const float a = std::clamp(s[3], 0.0f, 1.0f) * block[32];
      for (float v : c) out.push_back(ref::to_byte(v * a));
      out.push_back(ref::to_byte(a));
    }
  }
  return out;
}

// Reference colours of a YUV frame: luma texel by texel, chroma filtered.
std::vector<std::uint8_t> expected_yuv(const decode::Frame& frame, const gpu::LayerBlock& block) {
  const AVFrame& f = *frame.picture;
  // Chroma sides are rounded up, so an odd last column or row still has a sample.
  const int w = f.width, h = f.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  const bool ten = frame.layout == decode::kP010;
  // Reads one stored value as a texture would return it, from 0 to 1. Plane 1 interleaves two
  // components, which i selects, and rows are stepped by linesize because a frame may pad them.
  const auto sample = [&](int plane, int x, int y, int i) -> float {
    const std::uint8_t* row = f.data[plane] + y * f.linesize[plane];
    if (!ten) return row[x * (plane ? 2 : 1) + i] / 255.0f;
    // Two bytes a value: chroma pair 3, second component, starts at byte (3 × 2 + 1) × 2 = 14. The
    // low byte comes first, and dividing by 65535 matches a normalised 16-bit texture.
    const int at = (x * (plane ? 2 : 1) + i) * 2;
    return (row[at] | row[at + 1] << 8) / 65535.0f;
  };
  // The whole chroma plane is unpacked to floats first, because the bilinear filter needs the
  // neighbours of each sample.
  std::vector<float> chroma(static_cast<std::size_t>(cw) * ch * 2);
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x)
      for (int i = 0; i < 2; ++i) chroma[(static_cast<std::size_t>(y) * cw + x) * 2 + i] = sample(1, x, y, i);
  return expected(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), block, kNeutral,
                  [&](std::uint32_t x, std::uint32_t y) -> std::array<float, 4> {
                    // At 1:1 a pixel centre is also a luma texel centre, so luma needs no filter;
                    // on the half-size chroma plane the same point falls between samples.
                    const float u = (x + 0.5f) / w, v = (y + 0.5f) / h;
                    const auto c = ref::yuv_to_rgb(sample(0, static_cast<int>(x), static_cast<int>(y), 0),
                                                   ref::bilinear(chroma, cw, ch, 2, 0, u, v),
                                                   ref::bilinear(chroma, cw, ch, 2, 1, u, v), block);
                    return {c[0], c[1], c[2], 1};
                  });
}

TEST_F(GpuTest, VideoRangesGiveTheSamePicture) {
  const int w = 64, h = 48;
  std::vector<Image> pictures;
  for (const auto& [range, full] : {std::pair{"limited", false}, std::pair{"full", true}}) {
    SCOPED_TRACE(range);
    auto frame = frame_from(testsrc2(w, h, range, "nv12"), w, h, false);
    // Set by hand to agree with the range the test picture was made in. A mismatch would stretch
    // the levels wrongly and the two pictures would differ.
    frame.full_range = full;
    std::optional<gpu::LayerTex> slot;
    compositor_->upload(slot, frame);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->kind, gpu::kKindNv12);
    EXPECT_EQ(slot->full_range, full);
    const Image image = draw_layer(*slot, kNeutral, w, h);
    EXPECT_LE(max_difference(image, expected_yuv(frame, gpu::layer_block(*slot, {}, kNeutral, w, h, false))),
              kTolerance);
    pictures.push_back(image);
  }
  // The same picture: each range is within its own rounding of the exact
  // colours (video range has 219 luma and 224 chroma levels), so the two
  // can be twice that apart, and are alike on average.
  EXPECT_LE(max_difference(pictures[0], pictures[1].rgba), 2 * kTolerance);
  // The limit for single pixels is loose, so this average is what would reveal a systematic offset
  // between the ranges.
  EXPECT_LT(mean_difference(pictures[0], pictures[1].rgba), 0.75);
}

TEST_F(GpuTest, TenBitVideoThroughSixteenBitTexturesOrHighBytesAlike) {
  const int w = 64, h = 48;
  const auto frame = frame_from(testsrc2(w, h, "limited", "p010le"), w, h, true);
  // The false makes this compositor do without 16-bit textures, on the same device, so both paths
  // get the same frame.
  auto without16 = gpu::Compositor::create(device_, false, gpu::Format::rgba8);
  ASSERT_TRUE(without16);

  std::optional<gpu::LayerTex> wide, narrow;
  compositor_->upload(wide, frame);
  (*without16)->upload(narrow, frame);
  ASSERT_TRUE(wide && narrow);
  EXPECT_EQ(wide->kind, gpu::kKindP010);
  EXPECT_EQ(wide->luma->format(), gpu::Format::r16);
  // The narrow path keeps only the high byte of each sample, after which the layer is ordinary
  // 8-bit NV12.
  EXPECT_EQ(narrow->kind, gpu::kKindNv12);
  const Image a = draw_layer(*wide, kNeutral, w, h);
  // Drawn by the compositor that uploaded it, not by the fixture's default one.
  const Image b = draw_layer(*narrow, kNeutral, w, h, {}, without16->get());
  EXPECT_LE(max_difference(a, expected_yuv(frame, gpu::layer_block(*wide, {}, kNeutral, w, h, false))), kTolerance);
  // The high bytes drop two bits: alike within 8-bit precision.
  EXPECT_LE(max_difference(a, b.rgba), kTolerance + 1);
  EXPECT_LT(mean_difference(a, b.rgba), 1.0);
  EXPECT_EQ(device_->take_error(), 0u);
}

TEST_F(GpuTest, OddSizedFramesGetChromaRoundedUp) {
  // 1919 × 1079 needs 960 × 540 chroma pairs; rounding down would give 959 × 539 and lose the last
  // column and row.
  const std::vector<std::uint8_t> planes(1919 * 1079 + 960 * 540 * 2, 128);
  std::optional<gpu::LayerTex> slot;
  compositor_->upload(slot, frame_from(planes, 1919, 1079, false));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->luma->width(), 1919u);
  EXPECT_EQ(slot->luma->height(), 1079u);
  EXPECT_EQ(slot->chroma->width(), 960u);
  EXPECT_EQ(slot->chroma->height(), 540u);
}

// A 10-bit BT.2020 ramp with chroma varying by block.
decode::Frame hdr_frame(int w, int h, std::uint8_t transfer) {
  std::vector<std::uint8_t> bytes;
  const auto put = [&bytes](int v10) {
    // P010 keeps its 10 bits at the top of a 16-bit word, low byte first: 940 becomes 60160,
    // stored as 0x00, 0xEB.
    const int v = v10 << 6;
    bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // Luma climbs from 64 at the first pixel to 940 at the last, through all rows in turn, so the
  // whole video range is covered. The division needs at least two pixels.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) put(64 + (940 - 64) * (x + y * w) / (w * h - 1));
  for (int y = 0; y < (h + 1) / 2; ++y)
    for (int x = 0; x < (w + 1) / 2; ++x) {
      // Around the neutral 512, the first component steps through 392, 452, 512 and 572 by column
      // and the second through 432, 512 and 592 by row.
      put(512 + (x % 4 - 2) * 60);
      put(512 + (y % 3 - 1) * 80);
    }
  auto frame = frame_from(bytes, w, h, true);
  // The red and blue luma weights of BT.2020, set after frame_from along with the transfer.
  frame.kr = 0.2627f;
  frame.kb = 0.0593f;
  frame.transfer = transfer;
  return frame;
}

TEST_F(GpuTest, HdrFramesMatchTheReference) {
  for (std::uint8_t transfer : {decode::kPq, decode::kHlg}) {
    SCOPED_TRACE(int{transfer});
    const auto frame = hdr_frame(32, 8, transfer);
    std::optional<gpu::LayerTex> slot;
    compositor_->upload(slot, frame);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->transfer, transfer);
    const Image image = draw_layer(*slot, kNeutral, 32, 8);
    EXPECT_LE(max_difference(image, expected_yuv(frame, gpu::layer_block(*slot, {}, kNeutral, 32, 8, false))),
              kTolerance);
  }
  // Signal 0 (video-range black, neutral chroma) is black.
  std::vector<std::uint8_t> black;
  // Luma 64 and chroma 512, shifted up six bits, are 0x1000 and 0x8000, again low byte first.
  for (int i = 0; i < 8 * 8; ++i) black.insert(black.end(), {0x00, 0x10});
  for (int i = 0; i < 4 * 4 * 2; ++i) black.insert(black.end(), {0x00, 0x80});
  auto frame = frame_from(black, 8, 8, true);
  frame.transfer = decode::kPq;
  std::optional<gpu::LayerTex> slot;
  compositor_->upload(slot, frame);
  const Image image = draw_layer(*slot, kNeutral, 8, 8);
  // Compared exactly, without kTolerance: a lifted black is the error looked for here.
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(image.at(x, y), (std::array<int, 4>{0, 0, 0, 255}));
}

// A 16 × 16 sweep of hues and lightness, opaque.
std::vector<std::uint8_t> sweep() {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // Hue follows the column, saturation cycles through 0.3, 0.65 and 1, and brightness rises
      // from 0.1 in the top row to 0.95 in the bottom one, so each grading step finds pixels it
      // acts on.
      const auto c = color::hsv(x / 16.0f, 0.3f + 0.7f * (x % 3) / 2.0f, 0.1f + 0.85f * y / 15.0f);
      for (float v : c) out.push_back(ref::to_byte(v));
      out.push_back(255);
    }
  return out;
}

std::shared_ptr<const std::string> cube(const std::string& body) { return std::make_shared<const std::string>(body); }

// A size-3 cube that warms and crushes.
const std::string kWarmCube = [] {
  std::string text = "LUT_3D_SIZE 3\n";
  for (int b = 0; b < 3; ++b)
    for (int g = 0; g < 3; ++g)
      for (int r = 0; r < 3; ++r) {
        // Each channel bends its own way: an input of 0.5 gives about 0.68 red, 0.45 green and
        // 0.35 blue. Full red reaches 1.1 and so also tests the clamping to bytes.
        text += std::to_string(std::pow(r / 2.0, 0.7) * 1.1) + " " + std::to_string(g / 2.0 * 0.9) + " " +
                std::to_string(std::pow(b / 2.0, 1.5)) + "\n";
      }
  return text;
}();

// Every grading step alone against the reference.
TEST_F(GpuTest, EachGradingStepMatchesTheReference) {
  struct Case {
    const char* name;
    std::function<void(Grade&)> set;
  };
  strandel::color::CurveTable s_curve{};
  for (int i = 0; i < 256; ++i) {
    const double x = i / 255.0;
    // A smooth S that keeps 0 and 255 in place: 64 goes down to 40 and 191 up to 215.
    s_curve[i] = static_cast<std::uint8_t>(std::lround(255 * x * x * (3 - 2 * x)));
  }
  const std::vector<Case> cases = {
      {"white balance", [](Grade& g) { g.params.temperature = 0.4f, g.params.tint = -0.3f; }},
      {"exposure", [](Grade& g) { g.params.exposure = 0.6f; }},
      {"brightness", [](Grade& g) { g.params.brightness = 0.7f; }},
      {"contrast", [](Grade& g) { g.params.contrast = 0.5f; }},
      {"highlights", [](Grade& g) { g.params.highlights = -0.8f; }},
      {"shadows", [](Grade& g) { g.params.shadows = 0.9f; }},
      {"saturate", [](Grade& g) { g.params.saturate = 1.6f; }},
      {"vibrance", [](Grade& g) { g.params.vibrance = 0.8f; }},
      {"curve", [&](Grade& g) { g.curve = s_curve; }},
      {"bands",
       [](Grade& g) {
         // Eight bands of three values, every other one zero, so the blend between a changed band
         // and an unchanged neighbour is tested too.
         g.params.hsl = {40, -30, 10, 0, 0, 0, -20, 50, -40, 0, 0, 0, 60, 20, 30, 0, 0, 0, -50, -60, 20, 0, 0, 0};
       }},
      {"wheels",
       [](Grade& g) {
         g.params.shadows_wheel = {200, 60, -20};
         g.params.midtones_wheel = {30, 40, 10};
         g.params.highlights_wheel = {120, 50, 15};
         g.params.balance = 30;
       }},
      {"hue", [](Grade& g) { g.params.hue = 1.1f; }},
      {"vignette", [](Grade& g) { g.params.vignette = 0.8f; }},
      {"lut", [](Grade& g) { g.luts = {{cube(kWarmCube), 1.0f}}; }},
  };
  const auto pixels = sweep();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grade grade;
    c.set(grade);
    std::optional<gpu::LayerTex> slot;
    compositor_->upload_rgba(slot, 16, 16, pixels.data());
    // After the upload, which creates the layer, and before the draw, which uses the curve and LUT
    // bound here.
    compositor_->prepare_grade(*slot, grade);
    const Image image = draw_layer(*slot, grade.params, 16, 16);
    // The LUT as the texture holds it: its entries in bytes.
    std::optional<color::Lut3d> lut;
    // The reference reads the table back from lut_bytes, so it has the same clamping and rounding
    // as the texture. With the exact floats, 1.1 would stay above 1 and the pictures would drift
    // apart.
    if (!grade.luts.empty()) {
      const auto table = strandel::color::build_lut(grade.luts);
      ASSERT_TRUE(table);
      const auto bytes = gpu::lut_bytes(*table);
      lut = color::Lut3d{table->size, {}};
      // Every fourth byte is alpha, which Lut3d does not store.
      for (std::size_t i = 0; i < bytes.size(); ++i)
        if (i % 4 != 3) lut->data.push_back(bytes[i] / 255.0f);
    }
    // Holds bare pointers into grade and lut, so both must live until expected returns; null means
    // the step is skipped.
    const color::Tables tables{grade.curve ? &*grade.curve : nullptr, lut ? &*lut : nullptr};
    const auto want = expected(16, 16, gpu::layer_block(*slot, {}, grade.params, 16, 16, false), grade.params,
                               [&](std::uint32_t x, std::uint32_t y) -> std::array<float, 4> {
                                 const auto* p = &pixels[(y * 16 + x) * 4];
                                 return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
                               },
                               tables);
    EXPECT_LE(max_difference(image, want), kTolerance);
    // The step changes the picture at all.
    EXPECT_GT(max_difference(image, pixels), 4);
  }
}

// Hand values that keep the reference honest.
TEST_F(GpuTest, GradingAnchors) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 4> in;
    std::function<void(GradeParams&)> set;
    std::array<int, 3> out;
  };
  // Red's luma weight of about 0.213 gives 54 when saturation is 0. Turning the hue by pi doubles
  // it for green and blue, 0.426 × 255 ≈ 109, and takes red to 0.426 − 1, which is cut to 0. One
  // stop of exposure doubles 51 to 102. Zero bands, or a wheel with an angle alone, leave the
  // colour as it was.
  const std::vector<Case> cases = {
      {"saturate 0", {255, 0, 0, 255}, [](GradeParams& p) { p.saturate = 0; }, {54, 54, 54}},
      {"hue pi", {255, 0, 0, 255}, [](GradeParams& p) { p.hue = std::numbers::pi_v<float>; }, {0, 109, 109}},
      {"exposure 1", {51, 51, 51, 255}, [](GradeParams& p) { p.exposure = 1; }, {102, 102, 102}},
      {"zero bands", {200, 80, 30, 255}, [](GradeParams& p) { p.hsl = {}; }, {200, 80, 30}},
      {"angle-only wheel", {200, 80, 30, 255}, [](GradeParams& p) { p.midtones_wheel = {140, 0, 0}; }, {200, 80, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GradeParams params;
    c.set(params);
    std::optional<gpu::LayerTex> slot;
    const std::vector<std::uint8_t> px(c.in.begin(), c.in.end());
    compositor_->upload_rgba(slot, 1, 1, px.data());
    const auto p = draw_layer(*slot, params, 1, 1).at(0, 0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], c.out[k], 1) << k;
  }
}

TEST_F(GpuTest, SrgbTargetStoresTheSameBytes) {
  // An sRGB target encodes what the shader writes, so this compositor has to output linear values
  // for the stored bytes to match those of the plain target.
  auto srgb = gpu::Compositor::create(device_, true, gpu::Format::rgba8_srgb);
  ASSERT_TRUE(srgb);
  const auto pixels = sweep();
  GradeParams params;
  params.contrast = 0.3f;
  std::optional<gpu::LayerTex> plain, encoded;
  compositor_->upload_rgba(plain, 16, 16, pixels.data());
  (*srgb)->upload_rgba(encoded, 16, 16, pixels.data());
  const Image a = draw_layer(*plain, params, 16, 16);
  const Image b = draw_layer(*encoded, params, 16, 16, {}, srgb->get(), gpu::Format::rgba8_srgb);
  EXPECT_LE(max_difference(a, b.rgba), kTolerance);

  // The caption overlay too (opaque: an sRGB target blends in linear light).
  const std::vector<std::uint8_t> overlay = {100, 50, 25, 255};
  // Emptied before reuse, so the overlay layers take over nothing from the 16 × 16 pictures.
  plain.reset();
  encoded.reset();
  compositor_->upload_rgba(plain, 1, 1, overlay.data());
  (*srgb)->upload_rgba(encoded, 1, 1, overlay.data());
  // Set after the upload has made the layers; from here on they are drawn as overlays.
  plain->text_overlay = encoded->text_overlay = true;
  const Image c = draw_layer(*plain, kNeutral, 1, 1);
  const Image d = draw_layer(*encoded, kNeutral, 1, 1, {}, srgb->get(), gpu::Format::rgba8_srgb);
  EXPECT_EQ(c.at(0, 0), (std::array<int, 4>{100, 50, 25, 255}));
  // The plain target keeps the overlay bytes exactly, while the sRGB one may be off by the
  // rounding of decoding and encoding.
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(d.at(0, 0)[k], c.at(0, 0)[k], kTolerance) << k;
}

TEST_F(GpuTest, OverlayAndRgbaAlpha) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 4> in;
    bool overlay;
    double opacity;
    std::array<int, 4> out;
  };
  // Overlay pixels are premultiplied already, so half opacity halves all four channels. Ordinary
  // RGBA has straight alpha and is multiplied during the draw: 255 × 128 / 255 = 128.
  for (const auto& c : {Case{"overlay alpha 0", {0, 0, 0, 0}, true, 1.0, {0, 0, 0, 0}},
                        Case{"overlay at half opacity", {200, 100, 50, 200}, true, 0.5, {100, 50, 25, 100}},
                        Case{"straight alpha", {255, 0, 0, 128}, false, 1.0, {128, 0, 0, 128}}}) {
    SCOPED_TRACE(c.name);
    std::optional<gpu::LayerTex> slot;
    const std::vector<std::uint8_t> px(c.in.begin(), c.in.end());
    compositor_->upload_rgba(slot, 1, 1, px.data());
    slot->text_overlay = c.overlay;
    strandel::timeline::Transform t;
    // Opacity travels in the transform, not in the layer or the grade, so it reaches the shader
    // through the block.
    t.opacity = c.opacity;
    const auto p = draw_layer(*slot, kNeutral, 1, 1, t).at(0, 0);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], c.out[k], 1) << k;
  }
}

}  // namespace
}  // namespace player::testing
