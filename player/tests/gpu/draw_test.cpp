/*
 * Tests the path from a DrawList to pixels, first for offscreen targets and then for a window. The
 * offscreen tests cover copying a texture to a buffer and mapping it, the limit on rects, their
 * blending and the clipping of layers to the viewport. The window tests go through an SDL event
 * loop, a window and a Gpu, in that order, and catch the finished frame in a tap. Expected
 * positions count from the top-left pixel throughout, so an upside-down picture fails.
 */
#include <gtest/gtest.h>

#include <SDL.h>
#include <epoxy/gl.h>

#include <cstdlib>
#include <string>

#include "support/gpu_fixture.h"

namespace player::testing {
namespace {

using gpu::Format;
using gpu::Rect;

// Tightly packed, w × h × 4 bytes with no row padding.
std::vector<std::uint8_t> rgba(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> colour) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t i = 0; i < w * h; ++i) out.insert(out.end(), colour.begin(), colour.end());
  return out;
}

// Readback pads each row to 256 bytes and keeps row 0 on top; the mapping
// completes only through poll.
TEST_F(GpuTest, TextureRowsArePaddedAndMappedOnlyByPoll) {
  struct Case {
    Format format;
    std::uint32_t row;
  };
  // Rows of 100 texels take 100, 200 and 400 bytes, which round up to 256, 256 and 512.
  for (const auto& c : {Case{Format::r8, 256}, Case{Format::rg8, 256}, Case{Format::rgba8, 512}}) {
    SCOPED_TRACE(static_cast<int>(c.format));
    const std::uint32_t texel = gpu::bytes_per_texel(c.format);
    ASSERT_EQ(gpu::padded_row(100, c.format), c.row);
    auto texture = gpu::Texture::create({.label = "t", .format = c.format, .width = 100, .height = 3});
    std::vector<std::uint8_t> bytes(100 * texel * 3);
    // The pattern repeats only after 768 bytes, so the three rows differ and a swapped or shifted
    // row is noticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 / 3);
    texture->write(bytes.data(), 100 * texel, 100, 3);

    auto buffer = gpu::Buffer::create(*device_, "readback", c.row * 3, gpu::usage::map_read | gpu::usage::copy_dst);
    // A stride of 257 or 513 is not a padded row, so the copy must be refused; the same copy with
    // the right stride then succeeds.
    EXPECT_FALSE(gpu::copy_texture_to_buffer(*texture, *buffer, 0, c.row + 1));
    ASSERT_TRUE(gpu::copy_texture_to_buffer(*texture, *buffer, 0, c.row));
    buffer->map_read();
    // Even with the GPU finished, the state stays pending and the span empty until poll runs. Code
    // that reads the mapping right after waiting would see no bytes.
    device_->wait_idle();
    EXPECT_EQ(buffer->map_state(), gpu::Buffer::MapState::pending);
    EXPECT_TRUE(buffer->mapped().empty());
    device_->poll();
    ASSERT_EQ(buffer->map_state(), gpu::Buffer::MapState::mapped);
    const auto mapped = buffer->mapped();
    for (std::uint32_t y = 0; y < 3; ++y) {
      // Only the first 100 texels of each row are compared; the rest of the stride is padding
      // whose content is not promised.
      ASSERT_TRUE(std::equal(bytes.begin() + y * 100 * texel, bytes.begin() + (y + 1) * 100 * texel,
                             mapped.begin() + y * c.row))
          << "row " << y;
    }
    // Unmapped before the buffer goes out of scope at the end of each round.
    buffer->unmap();
  }
  EXPECT_EQ(device_->take_error(), 0u);
}

// Waiting for one buffer's copy maps it, with no wait for the whole GPU.
TEST_F(GpuTest, WaitingForABufferMapsItsCopy) {
  const std::uint32_t row = gpu::padded_row(100, Format::rgba8);
  auto texture = gpu::Texture::create({.label = "t", .format = Format::rgba8, .width = 100, .height = 3});
  std::vector<std::uint8_t> bytes(100 * 4 * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 5 / 2);
  texture->write(bytes.data(), 100 * 4, 100, 3);
  auto buffer = gpu::Buffer::create(*device_, "readback", row * 3, gpu::usage::map_read | gpu::usage::copy_dst);
  ASSERT_TRUE(gpu::copy_texture_to_buffer(*texture, *buffer, 0, row));
  buffer->map_read();
  // Takes the place of wait_idle and poll in the test above: on return the buffer is already
  // mapped.
  device_->wait_for(*buffer);
  ASSERT_EQ(buffer->map_state(), gpu::Buffer::MapState::mapped);
  const auto mapped = buffer->mapped();
  for (std::uint32_t y = 0; y < 3; ++y) {
    ASSERT_TRUE(std::equal(bytes.begin() + y * 400, bytes.begin() + (y + 1) * 400, mapped.begin() + y * row))
        << "row " << y;
  }
  buffer->unmap();
  EXPECT_EQ(device_->take_error(), 0u);
}

// 1,000 rects under and 100 over: the first 1,024 are drawn, the rest is
// the background; a rect in the top row lands in row 0.
TEST_F(GpuTest, AtMost1024RectsAFrame) {
  gpu::DrawList list;
  // 64 × 32 is 2,048 pixels, more than the 1,100 one-pixel rects, so each rect has a pixel of its
  // own and background remains below them.
  const std::uint32_t w = 64, h = 32;
  for (std::uint32_t i = 0; i < 1100; ++i) {
    const float x = static_cast<float>(i % w), y = static_cast<float>(i / w);
    (i < 1000 ? list.under : list.over).push_back(Rect{x, y, x + 1, y + 1, 1, 1, 1, 1});
  }
  const float bg = gpu::kBackground;
  const Image image = draw(list, w, h, {bg, bg, bg, 1});
  // A driver may round the clear colour either way.
  const auto near = [](const std::array<int, 4>& a, const std::array<int, 4>& b) {
    for (int i = 0; i < 4; ++i)
      if (std::abs(a[i] - b[i]) > 1) return false;
    return true;
  };
  // One line for the first wrong pixel and a count, not a line a pixel.
  int wrong = 0;
  std::string first;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto p = image.at(x, y);
      // Rects fill the canvas row by row, so the limit falls after 1,024 / 64 = 16 full rows.
      // Rects 1,000 to 1,023 come from the over list, which shows that both lists share one limit
      // and that under is counted first.
      const std::array<int, 4> want =
          y * w + x < 1024 ? std::array<int, 4>{255, 255, 255, 255} : std::array<int, 4>{11, 11, 11, 255};
      if (near(p, want)) continue;
      if (wrong++ == 0) {
        first = std::to_string(x) + "," + std::to_string(y) + " is " + std::to_string(p[0]) + " " +
                std::to_string(p[1]) + " " + std::to_string(p[2]) + " " + std::to_string(p[3]) + ", not " +
                std::to_string(want[0]) + " " + std::to_string(want[3]);
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "first: " << first;
}

TEST_F(GpuTest, RectsBlendPremultiplied) {
  gpu::DrawList list;
  list.under.push_back(Rect{0, 0, 8, 8, 1, 1, 1, 1});
  // Colour is already multiplied by alpha: red gives 0.25 + 1 × 0.75 = 1, green and blue 0.75 ×
  // 255 ≈ 191. Multiplying by alpha again would leave red near 207.
  list.over.push_back(Rect{0, 0, 8, 8, 0.25f, 0, 0, 0.25f});
  const Image image = draw(list, 8, 8);
  const auto p = image.at(4, 4);
  EXPECT_NEAR(p[0], 255, 2);
  EXPECT_NEAR(p[1], 191, 2);
  EXPECT_NEAR(p[2], 191, 2);
}

// A red layer filling the canvas, shown in the viewport only.
TEST_F(GpuTest, LayersStayInsideTheViewport) {
  std::optional<gpu::LayerTex> layer;
  const auto red = rgba(4, 4, {255, 0, 0, 255});
  compositor_->upload_rgba(layer, 4, 4, red.data());
  const strandel::color::GradeParams neutral;

  gpu::DrawList list;
  // The list keeps pointers to the layer and its params, so both must outlive the draw.
  list.layers.push_back({&*layer, {}, &neutral});
  list.under.push_back(Rect{0, 30, 64, 32, 0, 0, 1, 1});
  // The canvas has the layer's own size, so the layer fills it and the red area is exactly the
  // viewport.
  list.canvas_w = 4;
  list.canvas_h = 4;

  // Too narrow a viewport: the rects but no layer.
  list.viewport_w = 0.5f;
  list.viewport_h = 32;
  Image image = draw(list, 64, 32);
  EXPECT_EQ(image.at(0, 31), (std::array<int, 4>{0, 0, 255, 255}));
  for (std::uint32_t y = 0; y < 30; ++y) EXPECT_EQ(image.at(0, y)[0], 0) << y;

  // A viewport past the right edge: clipped to the target, no GL error.
  list.viewport_x = 32;
  list.viewport_y = 8;
  list.viewport_w = 64;
  list.viewport_h = 16;
  image = draw(list, 64, 32);
  EXPECT_EQ(device_->take_error(), 0u);
  EXPECT_EQ(image.at(40, 16), (std::array<int, 4>{255, 0, 0, 255}));
  // The last column of the target in the first row of the viewport, followed by pixels one step
  // outside its left, top and bottom edges.
  EXPECT_EQ(image.at(63, 8), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(image.at(31, 16)[0], 0);
  EXPECT_EQ(image.at(40, 7)[0], 0);
  EXPECT_EQ(image.at(40, 24)[0], 0);
}

// The window: a 0×0 drawable is configured as 1×1 and a zero resize keeps
// it; drawn frames have the same orientation as offscreen targets.
class WindowGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the event loop is created, as SDL reads the variable when its video part
    // starts. The last argument replaces a driver already set in the environment.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    auto loop = platform::EventLoop::create();
    ASSERT_TRUE(loop) << loop.error();
    loop_ = std::move(*loop);
  }
  // Belongs to the fixture, so it outlives the Gpu and window that the test bodies hold as locals.
  std::unique_ptr<platform::EventLoop> loop_;
};

TEST_F(WindowGpu, ZeroSizedWindowIsConfiguredAsOnePixel) {
  auto window = loop_->create_window("t", 0, 0);
  ASSERT_TRUE(window) << window.error();
  // SDL may already round the drawable up to 1×1; either way the GPU is configured 1×1.
  auto gpu = gpu::Gpu::create(std::move(*window));
  ASSERT_TRUE(gpu) << gpu.error();
  EXPECT_EQ(gpu->width(), 1u);
  EXPECT_EQ(gpu->height(), 1u);
  gpu->resize(0, 0);
  // One zero side is enough to ignore a resize: the height stays 1 and does not become 7.
  gpu->resize(0, 7);
  EXPECT_EQ(gpu->width(), 1u);
  EXPECT_EQ(gpu->height(), 1u);
  EXPECT_TRUE(gpu->draw());
}

TEST_F(WindowGpu, WindowFramesKeepTheTopRowOnTop) {
  auto window = loop_->create_window("t", 64, 32);
  ASSERT_TRUE(window) << window.error();
  auto gpu = gpu::Gpu::create(std::move(*window));
  ASSERT_TRUE(gpu) << gpu.error();
  ASSERT_EQ(gpu->width(), 64u);
  ASSERT_EQ(gpu->height(), 32u);
  std::optional<Image> seen;
  // Runs with the pixels of the finished frame; they are copied out so that the checks can follow
  // after draw returns.
  gpu->set_frame_tap([&](std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& px) {
    seen = Image{w, h, px};
  });

  // Declared after gpu, so its textures are released before the Gpu they were made with. It is
  // uploaded through the window's own compositor.
  std::optional<gpu::LayerTex> layer;
  const auto red = rgba(4, 4, {255, 0, 0, 255});
  gpu->compositor().upload_rgba(layer, 4, 4, red.data());
  const strandel::color::GradeParams neutral;
  gpu::DrawList list;
  list.layers.push_back({&*layer, {}, &neutral});
  // A green strip on the top two rows only; in a flipped frame it would show at row 31, where
  // background is expected.
  list.under.push_back(Rect{0, 0, 64, 2, 0, 1, 0, 1});
  list.viewport_x = 8;
  list.viewport_y = 4;
  list.viewport_w = 16;
  list.viewport_h = 8;
  list.canvas_w = 4;
  list.canvas_h = 4;
  // Moving the list does not move what it points to: layer and neutral are still locals here.
  ASSERT_TRUE(gpu->draw(std::move(list)));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->at(30, 0), (std::array<int, 4>{0, 255, 0, 255}));
  EXPECT_EQ(seen->at(30, 31), (std::array<int, 4>{11, 11, 11, 255}));
  // The viewport covers x 8 to 23 and y 4 to 11. Its two opposite corners must be red and the
  // pixels just right of, below and above it background.
  EXPECT_EQ(seen->at(8, 4), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(seen->at(23, 11), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(seen->at(24, 11)[0], 11);
  EXPECT_EQ(seen->at(8, 12)[0], 11);
  EXPECT_EQ(seen->at(8, 3)[0], 11);
  EXPECT_EQ(gpu->device().take_error(), 0u);
}

}  // namespace
}  // namespace player::testing
