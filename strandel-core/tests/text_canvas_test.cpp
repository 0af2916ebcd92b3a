/*
 * Exercises painting a coverage mask and a solid rectangle onto a small canvas, checking the
 * stored premultiplied bytes and the box of touched pixels.
 */
#include "strandel/text/raster.h"

#include <gtest/gtest.h>

#include <cmath>

#include "text_raster_shapes.h"

namespace strandel::text {
namespace {

using testing::cov_at;
using testing::square;
using testing::sum;

TEST(TextCanvas, PaintBlendsPremultipliedAndTracksBounds) {
  Canvas canvas(4, 4);
  Cov cov;
  // Columns -1 to 1 clip to 0 and 1, so the painted box becomes x 0..2 and y 1..3, ends exclusive.
  cov.x0 = -1;
  cov.y0 = 1;
  cov.width = 3;
  cov.height = 2;
  cov.values.assign(6, 0.5f);
  const Color white{1, 1, 1, 1};
  Canvas::paint(canvas, cov, white, 1);
  const std::uint8_t* px = &canvas.pixels[(1 * 4 + 0) * 4];
  EXPECT_EQ(px[0], 128);
  EXPECT_EQ(px[3], 128);
  // White at 0.5 over the stored 128 gives 127.5 + 64 = 191.5, rounded to 192.
  Canvas::paint(canvas, cov, white, 1);
  EXPECT_EQ(px[0], 192);
  EXPECT_EQ(px[3], 192);
  EXPECT_TRUE(canvas.painted);
  EXPECT_EQ(canvas.x0, 0u);
  EXPECT_EQ(canvas.y0, 1u);
  EXPECT_EQ(canvas.x1, 2u);
  EXPECT_EQ(canvas.y1, 3u);
  // Off the canvas, or with zero alpha, nothing changes.
  Canvas other(4, 4);
  cov.x0 = 10;
  Canvas::paint(other, cov, white, 1);
  cov.x0 = 0;
  Canvas::paint(other, cov, {1, 0, 0, 0}, 1);
  EXPECT_FALSE(other.painted);
  Canvas::fill_rect(other, {1, 0, 0, 0.5f});
  EXPECT_EQ(other.pixels[0], 128);
  EXPECT_EQ(other.pixels[1], 0);
  EXPECT_EQ(other.pixels[3], 128);
  EXPECT_EQ(other.x1, 4u);
  EXPECT_EQ(other.y1, 4u);
}

}  // namespace
}  // namespace strandel::text
