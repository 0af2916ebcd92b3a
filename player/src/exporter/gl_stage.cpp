/*
 * Draws an export's frames off screen with OpenGL and reads them back as RGBA. StagePrep makes the
 * device and compositor on its own thread, then releases the context there, because an EGL context
 * can be current on only one thread at a time; take() makes it current on the caller.
 * GlStage::start() uses that result or makes its own, and must succeed before an upload or
 * render(). Uploads fill slots_ by key, and render() draws the slots its keys name in layer order,
 * with the caption last.
 */
#include "exporter/gl_stage.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include <epoxy/egl.h>
#include <fmt/format.h>

#include "textlayer/fonts.h"

namespace player::exporter {

std::shared_ptr<StagePrep> StagePrep::start(Gate gate) {
  std::shared_ptr<StagePrep> prep(new StagePrep);
  // The thread gets a plain pointer: a shared one would keep the object alive from its own thread,
  // and the destructor that stops and joins it would never be reached. The join keeps the pointer
  // valid for as long as the thread runs.
  StagePrep* self = prep.get();
  try {
    prep->thread_ = std::thread([self, gate = std::move(gate)] {
      pthread_setname_np(pthread_self(), "export-gpu");
      self->make(gate);
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return prep;
}

// Builds everything in locals without the lock, so ready() can answer meanwhile, and publishes the
// result in one step under it. A gate error, a device error and a compositor error all leave made_
// empty and error_ set.
void StagePrep::make(const Gate& gate) {
  std::optional<Made> made;
  std::string error;
  if (auto open = gate ? gate() : std::expected<void, std::string>{}; !open) {
    error = open.error();
  } else if (auto device = gpu::Device::headless(); !device) {
    error = fmt::format("gpu: {}", device.error());
  } else {
    const bool norm16 = (*device)->norm16();
    auto compositor = gpu::Compositor::create(*device, norm16, gpu::Format::rgba8);
    if (!compositor) {
      error = fmt::format("gpu: {}", compositor.error());
    } else {
      made = Made{std::move(*device), std::move(*compositor), norm16};
    }
  }
  // EGL reports the current context per thread, so both handles are read here, before the context
  // is released; take() and the clean-up below need them to bind it again.
  void* display = eglGetCurrentDisplay();
  void* context = eglGetCurrentContext();
  // The context goes to whichever thread takes it.
  if (made) eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  std::unique_lock lock(mutex_);
  made_ = std::move(made);
  error_ = std::move(error);
  display_ = display;
  context_ = context;
  finished_ = true;
  changed_.notify_all();
  // Taken, the thread has nothing left to do; untaken, it waits to destroy them.
  changed_.wait(lock, [&] { return closing_ || taken_; });
  // Empty after a failure and also after take(), which moved the objects out: either way this
  // thread owns nothing to destroy.
  if (!made_) return;
  // Nobody took them: their GL objects go while their context is current here.
  eglBindAPI(EGL_OPENGL_API);
  if (eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
    made_.reset();
  } else {
    // Without their context its objects cannot be deleted: they are left
    // to the context, which the device still destroys.
    static_cast<void>(made_->compositor.release());
    made_.reset();
  }
}

// Wakes a thread that still waits for a taker. While the context is still being made, the join
// lasts until that is done.
StagePrep::~StagePrep() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StagePrep::ready() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

// A failed bind leaves made_ and taken_ as they were, so the objects stay with the preparing
// thread, which destroys them at closing. Only after a successful bind do they change owner.
std::expected<StagePrep::Made, std::string> StagePrep::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return finished_; });
  if (!made_) return std::unexpected(taken_ ? std::string("gpu: context al in gebruik") : error_);
  // The bound API is per-thread state in EGL and starts as OpenGL ES, so the calling thread has to
  // choose desktop OpenGL itself.
  eglBindAPI(EGL_OPENGL_API);
  if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
    return std::unexpected(std::string("gpu: EGL: context niet actief te maken"));
  }
  taken_ = true;
  auto made = std::move(*made_);
  made_.reset();
  changed_.notify_all();
  return made;
}

// Only records the settings; no GL call happens here, so it may run on another thread than the one
// that draws.
std::unique_ptr<GlStage> GlStage::unstarted(std::uint32_t canvas_width, std::uint32_t canvas_height, bool norm16,
                                            std::shared_ptr<StagePrep> prep) {
  std::unique_ptr<GlStage> s(new GlStage);
  s->width_ = canvas_width;
  s->height_ = canvas_height;
  s->norm16_ = norm16;
  s->prep_ = std::move(prep);
  return s;
}

std::expected<std::unique_ptr<GlStage>, std::string> GlStage::create(std::uint32_t canvas_width,
                                                                     std::uint32_t canvas_height, bool norm16) {
  auto s = unstarted(canvas_width, canvas_height, norm16);
  if (auto started = s->start(); !started) return std::unexpected(started.error());
  return s;
}

std::expected<void, std::string> GlStage::start() {
  if (device_) return {};
  // Moved out of the member, so the preparation is released when this block ends, and its thread
  // is joined if this was the last reference.
  if (auto prep = std::move(prep_)) {
    auto made = prep->take();
    if (!made) return std::unexpected(made.error());
    device_ = std::move(made->device);
    compositor_ = std::move(made->compositor);
    // The preparation used whatever the device offers, the export may want less. With a device
    // that has norm16 and an export that does not ask for it, true differs from false and the
    // compositor is replaced; without device support both sides are false and it stays.
    if (made->norm16 != (norm16_ && device_->norm16())) {
      // Made for other textures than this export's: made again on the same context.
      compositor_.reset();
      auto compositor = gpu::Compositor::create(device_, norm16_ && device_->norm16(), gpu::Format::rgba8);
      if (!compositor) return std::unexpected(fmt::format("gpu: {}", compositor.error()));
      compositor_ = std::move(*compositor);
    }
  } else {
    auto device = gpu::Device::headless();
    if (!device) return std::unexpected(fmt::format("gpu: {}", device.error()));
    auto compositor = gpu::Compositor::create(*device, norm16_ && (*device)->norm16(), gpu::Format::rgba8);
    if (!compositor) return std::unexpected(fmt::format("gpu: {}", compositor.error()));
    device_ = std::move(*device);
    compositor_ = std::move(*compositor);
  }
  target_ = gpu::Texture::create({"export", gpu::Format::rgba8, width_, height_, 1, false, true});
  captions_.emplace(textlayer::fonts::book());
  return {};
}

// Must run where the context is current. device_ is left to the member destruction that follows
// this body, so the context is still there for these deletions.
GlStage::~GlStage() {
  // GL objects go before the context that owns them.
  slots_.clear();
  captions_.reset();
  target_.reset();
  compositor_.reset();
}

void GlStage::upload(const std::string& key, const decode::Frame& frame) {
  // Indexing makes an empty slot for a new key, which the compositor gets to fill; has() and
  // render() treat a slot that is still empty as absent.
  compositor_->upload(slots_[key], frame, key);
}

void GlStage::upload_rgba(const std::string& key, std::uint32_t width, std::uint32_t height,
                          const std::uint8_t* pixels) {
  compositor_->upload_rgba(slots_[key], width, height, pixels);
}

bool GlStage::has(const std::string& key) const {
  const auto it = slots_.find(key);
  return it != slots_.end() && it->second.has_value();
}

void GlStage::drop(const std::string& key) { slots_.erase(key); }

// Works in stages: grades are prepared for each usable layer, then the layer values are written,
// then one pass draws them and the target is read back. Layers and keys are matched by index, and
// surplus entries of the longer list are ignored.
std::expected<void, std::string> GlStage::render(const strandel::model::Project& project,
                                                 const std::vector<strandel::timeline::Layer>& layers,
                                                 const std::vector<std::string>& keys, double t,
                                                 std::vector<std::uint8_t>& rgba) {
  std::vector<gpu::LayerTex*> drawn;
  for (std::size_t i = 0; i < layers.size() && i < keys.size(); ++i) {
    auto it = slots_.find(keys[i]);
    if (it == slots_.end() || !it->second) continue;
    compositor_->prepare_grade(*it->second, layers[i].grade);
    drawn.push_back(&*it->second);
  }
  // This loop must skip exactly what the first one skipped, because k counts usable layers only.
  // With layers 0, 1 and 2 and no slot for 1, drawn holds two entries, and at i = 2 k is 1, which
  // is layer 2's slot.
  std::size_t k = 0;
  for (std::size_t i = 0; i < layers.size() && i < keys.size(); ++i) {
    auto it = slots_.find(keys[i]);
    if (it == slots_.end() || !it->second) continue;
    compositor_->write_layer(*drawn[k++], layers[i].transform, layers[i].grade.params, static_cast<float>(width_),
                             static_cast<float>(height_));
  }
  // The caption covers the whole canvas as it is, on top of everything.
  gpu::LayerTex* caption = captions_->layer(*compositor_, project, width_, height_, t);
  if (caption) {
    compositor_->write_layer(*caption, {}, {}, static_cast<float>(width_), static_cast<float>(height_));
  }
  {
    auto pass = gpu::RenderPass::offscreen(*target_, {0, 0, 0, 1});
    const gpu::Pipeline* bound = nullptr;
    const auto use = [&](const gpu::LayerTex& layer) {
      const gpu::Pipeline& variant = compositor_->pipeline_for(layer, width_, height_);
      // Layers in a row that share a pipeline bind it once; the address tells whether it changed.
      if (bound != &variant) pass.set_pipeline(*(bound = &variant));
    };
    for (auto* layer : drawn) {
      if (!layer->bind_group) continue;
      use(*layer);
      // An opaque layer simply overwrites what lies below it, so blending is needed only for the
      // others.
      pass.set_blending(!layer->opaque);
      pass.set_bind_group(*layer->bind_group);
      pass.draw(6, 0, 1);
    }
    // Transparent everywhere but where its text is: only that part is shaded.
    const auto [x0, y0, x1, y1] = captions_->painted();
    if (caption && caption->bind_group && x1 > x0 && y1 > y0) {
      // The far edges are cut to the canvas: text painted from x 100 to 2000 on a 1920 wide canvas
      // gives a width of 1820. The scissor is set after the other layers are drawn, so it does not
      // clip them.
      pass.set_scissor(x0, y0, std::min(x1, width_) - x0, std::min(y1, height_) - y0);
      use(*caption);
      pass.set_blending(!caption->opaque);
      pass.set_bind_group(*caption->bind_group);
      pass.draw(6, 0, 1);
    }
    pass.end();
  }
  // The canvas waits for its drawing here anyway: read straight into the
  // picture, without a buffer to copy out of again.
  rgba.resize(static_cast<std::size_t>(width_) * 4 * height_);
  if (!gpu::read_texture(*target_, rgba)) return std::unexpected(std::string("readback: copy refused"));
  // GL reports errors through a flag and not per call, so one check after the readback covers the
  // drawing above.
  if (const unsigned error = device_->take_error(); error != 0) {
    return std::unexpected(fmt::format("gpu: GL error 0x{:x}", error));
  }
  return {};
}

}  // namespace player::exporter
