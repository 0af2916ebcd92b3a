/*
 * Sets up a GL context on a window and draws frames into it as rectangles, then layers, then more
 * rectangles. Gpu::create makes the context current before it builds the device, the painter and
 * the compositor. Gpu::draw opens a window pass, lets FramePainter::paint fill it, ends it, hands
 * the pixels to the tap if one is set, and swaps. Frames are skipped while the size stored by
 * create or resize differs from the drawable.
 */
#include "gpu/gpu.h"

#include <SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "gpu/shaders.h"

namespace player::gpu {

// ---------------------------------------------------------------- FramePainter

std::expected<FramePainter, std::string> FramePainter::create(Device& device) {
  // Each instance reads one 32-byte Rect: four corner floats at offset 0 and four colour floats at
  // offset 16. Stepping per instance gives all six vertices of a draw the same Rect.
  VertexLayout layout{.stride = sizeof(Rect),
                      .per_instance = true,
                      .attributes = {{.location = 0, .offset = 0, .components = 4},
                                     {.location = 1, .offset = 16, .components = 4}}};
  auto pipeline = Pipeline::create({.label = "rect", .shader = shaders::rect(), .vertex = std::move(layout)});
  if (!pipeline) return std::unexpected(pipeline.error());
  FramePainter painter;
  painter.pipeline_ = std::move(*pipeline);
  painter.screen_ = Buffer::create(device, "screen", 16, usage::uniform | usage::copy_dst);
  painter.rects_ = Buffer::create(device, "rects", kRectCapacity * sizeof(Rect), usage::vertex | usage::copy_dst);
  painter.bind_group_ =
      std::make_shared<BindGroup>("rect", std::vector<BindEntry>{BindEntry::of(0, painter.screen_)});
  return painter;
}

// Both groups of rectangles share one buffer, filled once before the first draw and then drawn as
// two instance ranges with the layers between them.
void FramePainter::paint(RenderPass& pass, Compositor& compositor, const DrawList& list) {
  const auto width = pass.width();
  const auto height = pass.height();
  const float screen[4] = {static_cast<float>(width), static_cast<float>(height), 0, 0};
  screen_->write(0, screen, sizeof screen);

  std::vector<Rect> rects;
  rects.reserve(std::min(kRectCapacity, list.under.size() + list.over.size()));
  for (const auto* part : {&list.under, &list.over}) {
    for (const Rect& r : *part) {
      // This leaves just the inner loop, but a full vector also stops the next list at its first
      // rectangle. The under rectangles take the room first and the surplus is dropped.
      if (rects.size() == kRectCapacity) break;
      rects.push_back(r);
    }
  }
  const auto n = static_cast<std::uint32_t>(rects.size());
  // Instances before u lie under the layers, the rest over them. With 1000 under and 100 over, n
  // is 1024, u is 1000 and the last draw shows 24; with 1100 under, u is 1024 and the last draw is
  // empty.
  const auto u = static_cast<std::uint32_t>(std::min(rects.size(), list.under.size()));
  rects_->write(0, rects.data(), rects.size() * sizeof(Rect));

  for (const auto& entry : list.layers) {
    if (entry.layer == nullptr) continue;
    static const strandel::color::GradeParams kNeutral{};
    compositor.write_layer(*entry.layer, entry.transform, entry.grade ? *entry.grade : kNeutral, list.canvas_w,
                           list.canvas_h);
  }

  pass.set_pipeline(*pipeline_);
  pass.set_bind_group(*bind_group_);
  pass.set_vertex_buffer(*rects_);
  pass.draw(6, 0, u);

  // An empty viewport, as in a default DrawList, skips the layers; the rect state bound above then
  // still serves the last draw.
  if (list.viewport_w >= 1 && list.viewport_h >= 1) {
    pass.set_viewport(list.viewport_x, list.viewport_y, list.viewport_w, list.viewport_h);
    // Clamping comes before the cast because a negative float has no defined unsigned value: -3.5
    // gives 0, and 900 on an 800-pixel target gives 800.
    const auto clip = [](float v, std::uint32_t limit) {
      return static_cast<std::uint32_t>(std::clamp(std::trunc(v), 0.0f, static_cast<float>(limit)));
    };
    const std::uint32_t sx = clip(list.viewport_x, width);
    const std::uint32_t sy = clip(list.viewport_y, height);
    // sx is at most width, so the subtraction cannot wrap: width 800, sx 700 and a 200-pixel
    // viewport give 100.
    const std::uint32_t sw = std::min(clip(list.viewport_w, width), width - sx);
    const std::uint32_t sh = std::min(clip(list.viewport_h, height), height - sy);
    pass.set_scissor(sx, sy, sw, sh);
    // The canvas meets the drawable pixel for pixel only in whole pixels.
    const auto whole = [](float v) { return v == std::trunc(v) ? static_cast<std::uint32_t>(v) : 0u; };
    const bool aligned = list.viewport_x == std::trunc(list.viewport_x) && list.viewport_y == std::trunc(list.viewport_y);
    // Zero marks a canvas off the pixel grid: 1280 wide at x = 10 passes 1280, at x = 10.5 it
    // passes 0.
    const std::uint32_t area_w = aligned ? whole(list.viewport_w) : 0;
    const std::uint32_t area_h = aligned ? whole(list.viewport_h) : 0;
    const Pipeline* bound = nullptr;
    for (const auto& entry : list.layers) {
      if (entry.layer == nullptr || !entry.layer->bind_group) continue;
      const Pipeline& variant = compositor.pipeline_for(*entry.layer, area_w, area_h);
      // Starting from null makes the first drawn layer replace the rect pipeline; later layers
      // rebind only when their variant differs.
      if (bound != &variant) pass.set_pipeline(*(bound = &variant));
      pass.set_blending(!entry.layer->opaque);
      pass.set_bind_group(*entry.layer->bind_group);
      pass.draw(6, 0, 1);
    }
    // The over rectangles have premultiplied colour and window coordinates, so blending, the full
    // viewport and the rect bindings must return after the layers.
    pass.set_blending(true);
    pass.set_viewport(0, 0, static_cast<float>(width), static_cast<float>(height));
    pass.set_scissor(0, 0, width, height);
    pass.set_pipeline(*pipeline_);
    pass.set_bind_group(*bind_group_);
    pass.set_vertex_buffer(*rects_);
  }
  pass.draw(6, u, n - u);
}

// ---------------------------------------------------------------- Gpu

std::expected<Gpu, std::string> Gpu::create(std::unique_ptr<platform::Window> window) {
  const auto [w, h] = window->inner_size();
  SDL_Window* native = window->native();
  SDL_GLContext context = SDL_GL_CreateContext(native);
  if (context == nullptr) return std::unexpected("geen GPU-adapter: " + std::string(SDL_GetError()));
  if (SDL_GL_MakeCurrent(native, context) != 0) {
    // Copied before the delete, since further SDL calls may overwrite the message.
    std::string error = SDL_GetError();
    SDL_GL_DeleteContext(context);
    return std::unexpected("geen GPU-adapter: " + error);
  }
  // The closure keeps the raw window pointer, so the window must outlive the device.
  auto device = Device::adopt_current([native, context] {
    SDL_GL_MakeCurrent(native, nullptr);
    SDL_GL_DeleteContext(context);
  });
  if (!device) return std::unexpected("geen GPU-adapter: " + device.error());
  // Presentation waits for the display where the driver can.
  SDL_GL_SetSwapInterval(1);

  Gpu gpu;
  gpu.window_ = std::move(window);
  gpu.device_ = std::move(*device);
  auto painter = FramePainter::create(*gpu.device_);
  if (!painter) return std::unexpected("device: " + painter.error());
  gpu.painter_ = std::make_unique<FramePainter>(std::move(*painter));
  // The drawable is 8-bit RGBA without sRGB encoding.
  auto compositor = Compositor::create(gpu.device_, gpu.device_->norm16(), Format::rgba8);
  if (!compositor) return std::unexpected("device: " + compositor.error());
  gpu.compositor_ = std::move(*compositor);
  gpu.description_ = gpu.device_->renderer() + " (OpenGL)";
  // Keeps both sides at least 1, as resize does by ignoring zeros.
  gpu.width_ = std::max<std::uint32_t>(w, 1);
  gpu.height_ = std::max<std::uint32_t>(h, 1);
  return gpu;
}

Gpu::~Gpu() = default;

void Gpu::resize(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return;
  width_ = width;
  height_ = height;
}

std::expected<void, std::string> Gpu::draw(DrawList list) {
  SDL_Window* native = window_->native();
  const auto flags = SDL_GetWindowFlags(native);
  if ((flags & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) != 0) return {};
  int dw = 0;
  int dh = 0;
  SDL_GL_GetDrawableSize(native, &dw, &dh);
  // A drawable of another size is the window's outdated surface: the resize
  // event that configures it is on its way.
  if (static_cast<std::uint32_t>(dw) != width_ || static_cast<std::uint32_t>(dh) != height_) return {};

  auto pass = RenderPass::window(width_, height_, {kBackground, kBackground, kBackground, 1.0f});
  painter_->paint(pass, *compositor_, list);
  pass.end();
  if (tap_) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width_) * height_ * 4);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width_) * 4);
    // The read-back must precede the swap, which leaves the back buffer's contents undefined.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    // Rows are packed without padding, as the vector's size and the row arithmetic below assume.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_), GL_RGBA, GL_UNSIGNED_BYTE,
                 pixels.data());
    // GL returns the bottom row first, so rows swap end for end. At height 5, rows 0 and 4 and
    // rows 1 and 3 trade places and row 2 stays.
    for (std::uint32_t y = 0; y < height_ / 2; ++y) {
      auto* a = pixels.data() + static_cast<std::size_t>(y) * row.size();
      auto* b = pixels.data() + static_cast<std::size_t>(height_ - 1 - y) * row.size();
      std::memcpy(row.data(), a, row.size());
      std::memcpy(a, b, row.size());
      std::memcpy(b, row.data(), row.size());
    }
    tap_(width_, height_, pixels);
  }
  SDL_GL_SwapWindow(native);
  return {};
}

}  // namespace player::gpu
