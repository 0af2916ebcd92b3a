#include "gpu/gpu.h"

#include <SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <utility>

namespace player::gpu {

std::expected<Gpu, std::string> Gpu::create(std::unique_ptr<platform::Window> window) {
  const auto [w, h] = window->inner_size();
  SDL_GLContext context = SDL_GL_CreateContext(window->native());
  if (context == nullptr) return std::unexpected("geen GPU-adapter: " + std::string(SDL_GetError()));
  if (SDL_GL_MakeCurrent(window->native(), context) != 0) {
    std::string error = SDL_GetError();
    SDL_GL_DeleteContext(context);
    return std::unexpected("geen GPU-adapter: " + error);
  }
  GLint profile = 0;
  if (epoxy_is_desktop_gl() && epoxy_gl_version() >= 45) glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  if ((profile & GL_CONTEXT_CORE_PROFILE_BIT) == 0) {
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    std::string error = "OpenGL " + std::string(version ? version : "?") + " zonder 4.5 core-profiel";
    SDL_GL_MakeCurrent(window->native(), nullptr);
    SDL_GL_DeleteContext(context);
    return std::unexpected("geen GPU-adapter: " + error);
  }
  // Presentation waits for the display where the driver can.
  SDL_GL_SetSwapInterval(1);
  glDisable(GL_FRAMEBUFFER_SRGB);

  Gpu gpu;
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  gpu.description_ = std::string(renderer ? renderer : "OpenGL") + " (OpenGL)";
  // Both are required texture formats of a 4.5 core context.
  gpu.norm16_ = true;
  gpu.width_ = std::max<std::uint32_t>(w, 1);
  gpu.height_ = std::max<std::uint32_t>(h, 1);
  gpu.context_ = context;
  gpu.window_ = std::move(window);
  return gpu;
}

Gpu::Gpu(Gpu&& other) noexcept
    : window_(std::move(other.window_)),
      context_(std::exchange(other.context_, nullptr)),
      description_(std::move(other.description_)),
      norm16_(other.norm16_),
      width_(other.width_),
      height_(other.height_) {}

Gpu& Gpu::operator=(Gpu&& other) noexcept {
  if (this != &other) {
    this->~Gpu();
    new (this) Gpu(std::move(other));
  }
  return *this;
}

Gpu::~Gpu() {
  if (context_) {
    SDL_GL_MakeCurrent(window_->native(), nullptr);
    SDL_GL_DeleteContext(static_cast<SDL_GLContext>(context_));
  }
}

void Gpu::resize(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return;
  width_ = width;
  height_ = height;
}

std::expected<void, std::string> Gpu::draw() {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
  glClearColor(kBackground, kBackground, kBackground, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  SDL_GL_SwapWindow(window_->native());
  return {};
}

}  // namespace player::gpu
