#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "gpu/compositor.h"
#include "gpu/device.h"
#include "gpu/gpu.h"

// A headless device with a compositor and painter, offscreen RGBA8 targets
// and their read-back, for tests that draw and compare pixels.
namespace player::testing {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // top row first, no padding

  std::array<int, 4> at(std::uint32_t x, std::uint32_t y) const {
    const auto* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// Copies a texture into a map-read buffer and waits for the mapping: the
// GPU is finished first, so a single poll completes it.
inline std::vector<std::uint8_t> read_texture(gpu::Device& device, gpu::Texture& texture) {
  const std::uint32_t row = gpu::padded_row(texture.width(), texture.format());
  auto buffer = gpu::Buffer::create(device, "readback", static_cast<std::size_t>(row) * texture.height(),
                                    gpu::usage::map_read | gpu::usage::copy_dst);
  EXPECT_TRUE(gpu::copy_texture_to_buffer(texture, *buffer, 0, row));
  buffer->map_read();
  while (buffer->map_state() != gpu::Buffer::MapState::mapped) {
    EXPECT_EQ(buffer->map_state(), gpu::Buffer::MapState::pending);
    if (buffer->map_state() != gpu::Buffer::MapState::pending) return {};
    device.wait_idle();
    device.poll();
  }
  const std::uint32_t texel = gpu::bytes_per_texel(texture.format());
  std::vector<std::uint8_t> out;
  const auto mapped = buffer->mapped();
  for (std::uint32_t y = 0; y < texture.height(); ++y) {
    const auto* start = mapped.data() + static_cast<std::size_t>(y) * row;
    out.insert(out.end(), start, start + texture.width() * texel);
  }
  buffer->unmap();
  return out;
}

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = gpu::Device::headless();
    ASSERT_TRUE(device) << device.error();
    device_ = *device;
    // Pixel checks depend on the driver: name it in every failure.
    renderer_.emplace(__FILE__, __LINE__, "GL renderer: " + device_->renderer());
    auto compositor = gpu::Compositor::create(device_, true, gpu::Format::rgba8);
    ASSERT_TRUE(compositor) << compositor.error();
    compositor_ = std::move(*compositor);
    auto painter = gpu::FramePainter::create(*device_);
    ASSERT_TRUE(painter) << painter.error();
    painter_.emplace(std::move(*painter));
  }
  void TearDown() override {
    painter_.reset();
    compositor_.reset();
    device_.reset();
  }

  std::shared_ptr<gpu::Texture> target(std::uint32_t w, std::uint32_t h, gpu::Format format = gpu::Format::rgba8) {
    return gpu::Texture::create(
        {.label = "target", .format = format, .width = w, .height = h, .depth = 1, .three_d = false, .render_target = true});
  }

  // Draws the list into a fresh target cleared to `clear`, with the given
  // compositor (the fixture's by default), and reads it back.
  Image draw(const gpu::DrawList& list, std::uint32_t w, std::uint32_t h, std::array<float, 4> clear = {0, 0, 0, 0},
             gpu::Compositor* compositor = nullptr, gpu::Format format = gpu::Format::rgba8) {
    auto t = target(w, h, format);
    {
      auto pass = gpu::RenderPass::offscreen(*t, clear);
      painter_->paint(pass, compositor ? *compositor : *compositor_, list);
      pass.end();
    }
    Image image{w, h, read_texture(*device_, *t)};
    EXPECT_EQ(device_->take_error(), 0u) << "a GL error while drawing";
    EXPECT_EQ(image.rgba.size(), std::size_t{w} * h * 4) << "the read-back is short";
    return image;
  }

  // One layer filling a canvas of the target's size.
  Image draw_layer(gpu::LayerTex& layer, const strandel::color::GradeParams& grade, std::uint32_t w, std::uint32_t h,
                   strandel::timeline::Transform transform = {}, gpu::Compositor* compositor = nullptr,
                   gpu::Format format = gpu::Format::rgba8) {
    gpu::DrawList list;
    list.layers.push_back({&layer, transform, &grade});
    list.viewport_w = static_cast<float>(w);
    list.viewport_h = static_cast<float>(h);
    list.canvas_w = static_cast<float>(w);
    list.canvas_h = static_cast<float>(h);
    return draw(list, w, h, {0, 0, 0, 0}, compositor, format);
  }

  std::optional<::testing::ScopedTrace> renderer_;
  std::shared_ptr<gpu::Device> device_;
  std::unique_ptr<gpu::Compositor> compositor_;
  std::optional<gpu::FramePainter> painter_;
};

}  // namespace player::testing
