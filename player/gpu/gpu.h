#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/event_loop.h"

// The player's one GPU context: OpenGL 4.5 core on the window's drawable.
// Created once on the main thread when the window exists; holds the window.
namespace player::gpu {

class Gpu {
 public:
  // Fails with "geen GPU-adapter: {}" when no 4.5 core context can be had.
  static std::expected<Gpu, std::string> create(std::unique_ptr<platform::Window> window);

  Gpu(Gpu&& other) noexcept;
  Gpu& operator=(Gpu&& other) noexcept;
  Gpu(const Gpu&) = delete;
  Gpu& operator=(const Gpu&) = delete;
  ~Gpu();

  // "{renderer} (OpenGL)", as the hello reports it.
  const std::string& description() const { return description_; }
  // 16-bit normalised texture formats (GL_R16, GL_RG16) are usable.
  bool norm16() const { return norm16_; }
  platform::Window& window() const { return *window_; }

  // A new drawable size; a zero side is ignored.
  void resize(std::uint32_t width, std::uint32_t height);
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // One window frame: until the compositor joins, the background alone.
  std::expected<void, std::string> draw();

 private:
  Gpu() = default;
  std::unique_ptr<platform::Window> window_;
  void* context_ = nullptr;  // SDL_GLContext
  std::string description_;
  bool norm16_ = false;
  std::uint32_t width_ = 1;
  std::uint32_t height_ = 1;
};

// The background every frame is cleared to.
inline constexpr float kBackground = 0.043f;

}  // namespace player::gpu
