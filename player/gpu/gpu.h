#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gpu/compositor.h"
#include "gpu/device.h"
#include "platform/event_loop.h"

// The player's one GPU context on its window, and the drawing of a window
// frame: flat rectangles under the layers, the composited layers inside the
// canvas viewport, rectangles over the layers.
namespace player::gpu {

// The background every frame is cleared to.
inline constexpr float kBackground = 0.043f;
// The rectangles one frame can hold (32,768 bytes of 32-byte instances).
inline constexpr std::size_t kRectCapacity = 1024;

// Window pixels with y down; premultiplied colour.
struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float r = 0, g = 0, b = 0, a = 0;
};
static_assert(sizeof(Rect) == 32);

struct DrawLayer {
  LayerTex* layer = nullptr;
  strandel::timeline::Transform transform;
  const strandel::color::GradeParams* grade = nullptr;
};

struct DrawList {
  std::vector<DrawLayer> layers;  // later entries over earlier ones
  std::vector<Rect> under;
  std::vector<Rect> over;
  float viewport_x = 0, viewport_y = 0, viewport_w = 0, viewport_h = 0;
  float canvas_w = 1, canvas_h = 1;
};

// The rect pipeline with its "screen" and "rects" buffers: draws one list
// into an open pass on a target of the pass's size.
class FramePainter {
 public:
  static std::expected<FramePainter, std::string> create(Device& device);
  void paint(RenderPass& pass, Compositor& compositor, const DrawList& list);

 private:
  FramePainter() = default;
  std::shared_ptr<Pipeline> pipeline_;
  std::shared_ptr<Buffer> screen_;
  std::shared_ptr<Buffer> rects_;
  std::shared_ptr<BindGroup> bind_group_;
};

class Gpu {
 public:
  // Fails with "geen GPU-adapter: {}" when no 4.5 core context can be had.
  static std::expected<Gpu, std::string> create(std::unique_ptr<platform::Window> window);

  Gpu(Gpu&& other) noexcept = default;
  Gpu& operator=(Gpu&& other) noexcept = default;
  Gpu(const Gpu&) = delete;
  Gpu& operator=(const Gpu&) = delete;
  ~Gpu();

  // "{renderer} (OpenGL)", as the hello reports it.
  const std::string& description() const { return description_; }
  // 16-bit normalised texture formats (GL_R16, GL_RG16) are usable.
  bool norm16() const { return device_->norm16(); }
  platform::Window& window() const { return *window_; }
  Compositor& compositor() const { return *compositor_; }
  Device& device() const { return *device_; }

  // A new drawable size; a zero side is ignored.
  void resize(std::uint32_t width, std::uint32_t height);
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // One window frame. A hidden or minimised window, or a drawable whose
  // size differs from the configured one, skips the frame with success.
  std::expected<void, std::string> draw(DrawList list);
  std::expected<void, std::string> draw() { return draw(DrawList{}); }

  // Tests only: sees every drawn frame (RGBA, top row first) before it is presented.
  using FrameTap = std::function<void(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>&)>;
  void set_frame_tap(FrameTap tap) { tap_ = std::move(tap); }

 private:
  Gpu() = default;
  // Declared first so that it is dropped last: every GL object goes before the context.
  std::unique_ptr<platform::Window> window_;
  std::shared_ptr<Device> device_;
  std::unique_ptr<Compositor> compositor_;
  std::unique_ptr<FramePainter> painter_;
  std::string description_;
  std::uint32_t width_ = 1;
  std::uint32_t height_ = 1;
  FrameTap tap_;
};

}  // namespace player::gpu
