/*
 * Draws text overlays and a placeholder card through the real compositor on a headless device,
 * reads the pixels back and checks them against fixed positions and colours. Pictures take one
 * path: processor-side RGBA goes up through upload_rgba into a LayerTex, the fixture draws a list
 * of layers into a fresh target, and at() reads single pixels. The caption test compares two
 * renders of the same video, so it needs no reference picture.
 */
#include <gtest/gtest.h>

#include "support/gpu_fixture.h"
#include "support/video_frames.h"
#include "textlayer/fonts.h"
#include "textlayer/text_layer.h"

namespace player::testing {
namespace {

namespace model = strandel::model;

// A project with one text track holding one clip for seconds 0 to 5, so the caption is showing at
// the 0.5 s the test asks for.
model::Project captioned() {
  model::Project p;
  model::Track track;
  track.id = "t";
  track.type = model::TrackType::text;
  model::Clip c;
  c.id = "c";
  c.type = "text";
  c.duration = 5;
  c.text = "Hallo wereld";
  c.style = model::JsonValue::parse("{}");
  track.clips.push_back(c);
  p.timeline.tracks.push_back(std::move(track));
  return p;
}

// A caption at the default style over a video frame: it paints around its
// anchor and leaves the video unchanged outside its painted bounds.
TEST_F(GpuTest, CaptionOverlayPaintsOverTheVideo) {
  const int w = 1920, h = 1080;
  std::optional<gpu::LayerTex> video;
  compositor_->upload(video, frame_from(testsrc2(w, h, "limited", "nv12"), w, h, false));
  ASSERT_TRUE(video);
  const auto overlay = strandel::text::render_text_overlay(captioned(), w, h, *textlayer::fonts::book(), 0.5);
  ASSERT_TRUE(overlay);
  // The bounds must enclose the point (960, 972): the middle of 1920 across and 90 % of 1080 down.
  EXPECT_LT(overlay->x0, 960u);
  EXPECT_GT(overlay->x1, 960u);
  EXPECT_LT(overlay->y0, 972u);
  EXPECT_GT(overlay->y1, 972u);
  std::optional<gpu::LayerTex> text;
  compositor_->upload_rgba(text, overlay->width, overlay->height, overlay->pixels.data());
  text->text_overlay = true;

  // The list holds pointers to the grade and to both layers, so all of them have to outlive the
  // draw calls.
  const strandel::color::GradeParams neutral;
  gpu::DrawList list;
  list.layers.push_back({&*video, {}, &neutral});
  list.viewport_w = list.canvas_w = w;
  list.viewport_h = list.canvas_h = h;
  // Drawn while the list holds just the video; the second draw differs only by the added overlay
  // layer.
  const Image plain = draw(list, w, h);
  list.layers.push_back({&*text, {}, &neutral});
  const Image captioned_image = draw(list, w, h);

  std::size_t changed_inside = 0;
  for (std::uint32_t y = 0; y < static_cast<std::uint32_t>(h); ++y) {
    for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(w); ++x) {
      const bool inside = x >= overlay->x0 && x < overlay->x1 && y >= overlay->y0 && y < overlay->y1;
      const bool same = plain.at(x, y) == captioned_image.at(x, y);
      if (!inside) {
        // An assertion rather than an expectation, so a stray pixel ends the test at once instead
        // of printing up to two million failures.
        ASSERT_TRUE(same) << x << "," << y;
      } else if (!same) {
        ++changed_inside;
      }
    }
  }
  EXPECT_GT(changed_inside, 500u);
}

// With nullopt as the first argument the card still has to show "#888" text in its middle, which
// the last loop counts.
TEST_F(GpuTest, PlaceholderCardWithoutLabel) {
  const std::uint32_t w = 320, h = 180;
  const auto card = textlayer::placeholder(std::nullopt, w, h);
  ASSERT_EQ(card.width, w);
  ASSERT_EQ(card.height, h);
  std::optional<gpu::LayerTex> slot;
  compositor_->upload_rgba(slot, card.width, card.height, card.pixels.data());
  const strandel::color::GradeParams neutral;
  const Image image = draw_layer(*slot, neutral, w, h);
  for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{w - 1, 0u}, std::pair{0u, h - 1}, std::pair{w - 1, h - 1}}) {
    EXPECT_EQ(image.at(x, y), (std::array<int, 4>{0x16, 0x16, 0x16, 255})) << x << "," << y;
  }
  // The dashed "#444" border, 4 % of the width in.
  // The 2-pixel stroke centred on y = 12.8 covers rows 12 and 13.
  int border = 0;
  // Samples 280 columns of the top edge, clear of the corners. A column counts as border from 0x44
  // - 12 = 56 up, well above the ground's 0x16 = 22, so gaps between dashes are not counted.
  for (std::uint32_t x = 20; x < 300; ++x) {
    const int v = std::max(image.at(x, 12)[0], image.at(x, 13)[0]);
    EXPECT_LE(v, 0x44 + 2) << x;
    border += v >= 0x44 - 12;
  }
  EXPECT_GT(border, 60);
  EXPECT_LT(border, 260);  // dashed, not solid
  // "#888" label pixels only near the centre.
  int label = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Accepts red values from 134 to 138, which leaves out the ground (22) and the border (at
      // most 70).
      if (std::abs(image.at(x, y)[0] - 0x88) > 2) continue;
      ++label;
      EXPECT_LT(std::abs(static_cast<int>(x) - 160), 80) << x << "," << y;
      EXPECT_LT(std::abs(static_cast<int>(y) - 90), 45) << x << "," << y;
    }
  }
  EXPECT_GT(label, 10);
}

}  // namespace
}  // namespace player::testing
