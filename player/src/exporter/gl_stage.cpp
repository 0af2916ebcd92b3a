#include "exporter/gl_stage.h"

#include <algorithm>

#include <fmt/format.h>

#include "textlayer/fonts.h"

namespace player::exporter {

std::unique_ptr<GlStage> GlStage::unstarted(std::uint32_t canvas_width, std::uint32_t canvas_height, bool norm16) {
  std::unique_ptr<GlStage> s(new GlStage);
  s->width_ = canvas_width;
  s->height_ = canvas_height;
  s->norm16_ = norm16;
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
  auto device = gpu::Device::headless();
  if (!device) return std::unexpected(fmt::format("gpu: {}", device.error()));
  auto compositor = gpu::Compositor::create(*device, norm16_ && (*device)->norm16(), gpu::Format::rgba8);
  if (!compositor) return std::unexpected(fmt::format("gpu: {}", compositor.error()));
  device_ = std::move(*device);
  compositor_ = std::move(*compositor);
  target_ = gpu::Texture::create({"export", gpu::Format::rgba8, width_, height_, 1, false, true});
  captions_.emplace(textlayer::fonts::book());
  return {};
}

GlStage::~GlStage() {
  // GL objects go before the context that owns them.
  slots_.clear();
  captions_.reset();
  target_.reset();
  compositor_.reset();
}

void GlStage::upload(const std::string& key, const decode::Frame& frame) {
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
      if (bound != &variant) pass.set_pipeline(*(bound = &variant));
    };
    for (auto* layer : drawn) {
      if (!layer->bind_group) continue;
      use(*layer);
      pass.set_blending(!layer->opaque);
      pass.set_bind_group(*layer->bind_group);
      pass.draw(6, 0, 1);
    }
    // Transparent everywhere but where its text is: only that part is shaded.
    const auto [x0, y0, x1, y1] = captions_->painted();
    if (caption && caption->bind_group && x1 > x0 && y1 > y0) {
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
  if (const unsigned error = device_->take_error(); error != 0) {
    return std::unexpected(fmt::format("gpu: GL error 0x{:x}", error));
  }
  return {};
}

}  // namespace player::exporter
