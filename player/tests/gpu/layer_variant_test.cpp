/*
 * Draws small generated pictures through two pipelines of one compositor and compares the bytes
 * read back, then checks separately when the unfiltered read is chosen. In the first test a table
 * case sets the grade and transform, the picture is uploaded into a slot, and the grade is
 * prepared before the first draw. The second draw reuses that slot's bind group, so it depends on
 * what the first one left there. The other test draws nothing: it writes a layer's placement and
 * looks at the resulting variant bits.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "strandel/color/lut.h"
#include "support/gpu_fixture.h"
#include "support/video_frames.h"

// A layer is drawn with the variant of the layer shader built for its state;
// it must draw what the whole shader draws, within one step of eight bits,
// whatever the state: every source kind, target kind and grading step.
namespace player::testing {
namespace {

using strandel::color::Grade;

// Every texel differs from its neighbours, so a read that is off by one shows up as a colour
// difference. Alpha runs from 128 to 248 down the rows, so no texel is fully opaque or fully
// clear.
std::vector<std::uint8_t> rgba_sweep() {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) out.insert(out.end(), {std::uint8_t(x * 16), std::uint8_t(y * 16), std::uint8_t(240 - x * 8), std::uint8_t(128 + y * 8)});
  return out;
}

// Full-size luma comes first, then interleaved chroma pairs at half size each way: 256 + 128 = 384
// bytes for 16 by 16. Luma runs from 10 to 175, so it starts below 16, the black level of
// limited-range video, and the range setting matters to the result.
std::vector<std::uint8_t> nv12_sweep() {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) out.push_back(std::uint8_t(10 + x * 10 + y));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) out.insert(out.end(), {std::uint8_t(40 + x * 22), std::uint8_t(220 - y * 22)});
  return out;
}

// Two entries a side make eight rows, with red changing fastest as the .cube format has it. The
// second row is therefore the output for pure red, and the fifth the one for pure blue.
std::string warm_cube() {
  std::string text = "LUT_3D_SIZE 2\n";
  for (const char* row : {"0 0 0", "1 0.1 0", "0 0.9 0.1", "1 1 0", "0.1 0 0.8", "1 0 1", "0 1 1", "1 0.95 0.9"}) {
    text += row;
    text += "\n";
  }
  return text;
}

TEST_F(GpuTest, EveryVariantDrawsAsTheWholeShader) {
  struct Case {
    const char* name;
    bool nv12;
    bool full_range;
    gpu::Format target;
    std::function<void(Grade&, strandel::timeline::Transform&)> set;
    bool overlay = false;
    bool folds = false;  // its leading affine steps are drawn as one map
  };
  strandel::color::CurveTable curve{};
  // Lifts the middle and keeps the ends: 0 stays 0, 255 stays 255, and 128 gives 255 - 127 * 127 /
  // 255 = 192.
  for (int i = 0; i < 256; ++i) curve[i] = static_cast<std::uint8_t>(255 - (255 - i) * (255 - i) / 255);
  const auto none = [](Grade&, strandel::timeline::Transform&) {};
  const std::vector<Case> cases = {
      {"untouched video", true, false, gpu::Format::rgba8, none},
      {"full-range video", true, true, gpu::Format::rgba8, none},
      {"untouched picture", false, false, gpu::Format::rgba8, none},
      {"picture into sRGB", false, false, gpu::Format::rgba8_srgb, none},
      {"video into sRGB, faded", true, false, gpu::Format::rgba8_srgb,
       [](Grade&, strandel::timeline::Transform& t) { t.opacity = 0.6; }},
      {"caption overlay", false, false, gpu::Format::rgba8, none, true},
      {"caption overlay into sRGB", false, false, gpu::Format::rgba8_srgb, none, true},
      {"exposure and saturation", true, false, gpu::Format::rgba8,
       [](Grade& g, auto&) { g.params.exposure = 0.4f, g.params.saturate = 1.3f; }, false, true},
      {"every affine step, into sRGB, faded", true, false, gpu::Format::rgba8_srgb,
       [](Grade& g, strandel::timeline::Transform& t) {
         g.params.temperature = -0.2f, g.params.exposure = -0.3f, g.params.contrast = 0.3f, g.params.saturate = 1.6f;
         g.params.hue = -1.1f, t.opacity = 0.7;
       },
       false, true},
      {"contrast folded, highlights before saturation", false, false, gpu::Format::rgba8,
       [](Grade& g, auto&) { g.params.contrast = 0.3f, g.params.highlights = 0.5f, g.params.saturate = 1.5f; }, false,
       true},
      {"balance folded, hue after bands", true, false, gpu::Format::rgba8,
       [](Grade& g, auto&) { g.params.tint = 0.4f, g.params.hsl[0] = 30, g.params.hue = 0.9f; }, false, true},
      {"brightness, saturation and a vignette", true, false, gpu::Format::rgba8,
       [](Grade& g, auto&) { g.params.brightness = 1.3f, g.params.saturate = 0.4f, g.params.vignette = 0.8f; }, false,
       true},
      {"balance, brightness, contrast", true, false, gpu::Format::rgba8,
       [](Grade& g, auto&) { g.params.temperature = 0.3f, g.params.tint = 0.2f, g.params.brightness = 0.8f, g.params.contrast = 0.4f; },
       false, true},
      {"highlights, shadows, vibrance", false, false, gpu::Format::rgba8,
       [](Grade& g, auto&) { g.params.highlights = -0.5f, g.params.shadows = 0.6f, g.params.vibrance = 0.7f; }},
      {"curve and LUT", true, false, gpu::Format::rgba8,
       [&](Grade& g, auto&) { g.curve = curve, g.luts = {{std::make_shared<const std::string>(warm_cube()), 0.8f}}; }},
      {"bands", false, false, gpu::Format::rgba8, [](Grade& g, auto&) { g.params.hsl[3] = 40, g.params.hsl[10] = -50; }},
      {"wheels, hue, vignette", true, false, gpu::Format::rgba8,
       [](Grade& g, auto&) {
         g.params.midtones_wheel = {30, 40, 10};
         g.params.hue = 0.7f;
         g.params.vignette = 0.6f;
       }},
  };
  const auto rgba = rgba_sweep();
  const auto nv12 = nv12_sweep();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target format is given at creation, so each case needs its own compositor.
    auto compositor = gpu::Compositor::create(device_, true, c.target);
    ASSERT_TRUE(compositor) << compositor.error();
    Grade grade;
    strandel::timeline::Transform transform;
    c.set(grade, transform);
    std::optional<gpu::LayerTex> slot;
    if (c.nv12) {
      auto frame = frame_from(nv12, 16, 16, false);
      frame.full_range = c.full_range;
      (*compositor)->upload(slot, frame);
    } else {
      (*compositor)->upload_rgba(slot, 16, 16, rgba.data());
    }
    ASSERT_TRUE(slot);
    // The flag lives on the slot, which exists only once an upload has filled it.
    slot->text_overlay = c.overlay;
    (*compositor)->prepare_grade(*slot, grade);
    const Image variant = draw_layer(*slot, grade.params, 16, 16, transform, compositor->get(), c.target);
    // If both were the same pipeline, the comparison below would hold it against itself and pass
    // without proving anything.
    EXPECT_NE(&(*compositor)->pipeline_for(*slot), &(*compositor)->pipeline()) << "no variant was built";
    // Each picture meets its target texel for texel, so it was read unfiltered.
    EXPECT_NE(gpu::Compositor::variant_for(*slot, 16, 16) & gpu::step::fetch, 0u);
    // Checked both ways: a fold in a case that expects none fails too.
    EXPECT_EQ((slot->variant & gpu::step::fold) != 0, c.folds);

    auto t = target(16, 16, c.target);
    {
      auto pass = gpu::RenderPass::offscreen(*t, {0, 0, 0, 0});
      pass.set_pipeline((*compositor)->pipeline());
      // The same bindings as in the variant's draw, so the pipeline is what differs between the
      // two pictures.
      pass.set_bind_group(*slot->bind_group);
      pass.draw(6, 0, 1);
      pass.end();
    }
    const Image whole{16, 16, read_texture(*device_, *t)};
    int worst = 0;
    // The bytes are promoted to int before subtracting, so 10 - 12 gives -2 and counts as 2. Alpha
    // is compared along with the colours.
    for (std::size_t i = 0; i < whole.rgba.size(); ++i) worst = std::max(worst, std::abs(whole.rgba[i] - variant.rgba[i]));
    EXPECT_LE(worst, 1);
  }
}

// Unfiltered reads only where each pixel's centre is a texel's centre: any
// placement, another canvas or another target size keeps the filter.
TEST_F(GpuTest, APictureIsReadUnfilteredOnlyTexelForPixel) {
  struct Case {
    const char* name;
    strandel::timeline::Transform transform;
    float canvas;
    std::uint32_t target;
    bool fetch;
  };
  // The first case is the only one that allows the unfiltered read. A 16-wide canvas on an 8-wide
  // target puts two texels under each pixel, and a 32-wide canvas spreads each texel over two
  // pixels.
  const Case cases[] = {
      {"texel for pixel", {}, 16, 16, true},
      {"drawn into a smaller target", {}, 16, 8, false},
      {"an unknown target", {}, 16, 0, false},
      {"a larger canvas", {}, 32, 32, false},
      {"moved", {.x = 1}, 16, 16, false},
      {"scaled", {.scale = 0.5}, 16, 16, false},
      {"turned", {.rotation = 90}, 16, 16, false},
  };
  const auto nv12 = nv12_sweep();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<gpu::LayerTex> slot;
    compositor_->upload(slot, frame_from(nv12, 16, 16, false));
    ASSERT_TRUE(slot);
    // Must come before variant_for, which is given the slot and the target size but neither the
    // transform nor the canvas.
    compositor_->write_layer(*slot, c.transform, {}, c.canvas, c.canvas);
    EXPECT_EQ((gpu::Compositor::variant_for(*slot, c.target, c.target) & gpu::step::fetch) != 0, c.fetch);
  }
}

}  // namespace
}  // namespace player::testing
