#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "exporter/run.h"
#include "gpu/compositor.h"
#include "gpu/device.h"
#include "textlayer/text_layer.h"

namespace player::exporter {

// The export's own GPU context (headless, never the window's) with its
// compositor, the offscreen "export" texture read straight into the
// pictures, and the caption renderer.
class GlStage final : public Stage {
 public:
  // A stage whose context is made by `start`, on the thread that draws.
  static std::unique_ptr<GlStage> unstarted(std::uint32_t canvas_width, std::uint32_t canvas_height, bool norm16);
  // A stage started at once.
  static std::expected<std::unique_ptr<GlStage>, std::string> create(std::uint32_t canvas_width,
                                                                     std::uint32_t canvas_height, bool norm16);
  ~GlStage() override;

  std::expected<void, std::string> start() override;

  void upload(const std::string& key, const decode::Frame& frame) override;
  void upload_rgba(const std::string& key, std::uint32_t width, std::uint32_t height,
                   const std::uint8_t* pixels) override;
  bool has(const std::string& key) const override;
  bool draws_untouched_exactly() const override { return true; }
  bool matches_yuv_grade() const override { return true; }
  void drop(const std::string& key) override;
  std::expected<void, std::string> render(const strandel::model::Project& project,
                                          const std::vector<strandel::timeline::Layer>& layers,
                                          const std::vector<std::string>& keys, double t,
                                          std::vector<std::uint8_t>& rgba) override;

 private:
  GlStage() = default;
  std::shared_ptr<gpu::Device> device_;
  std::unique_ptr<gpu::Compositor> compositor_;
  std::shared_ptr<gpu::Texture> target_;
  std::map<std::string, std::optional<gpu::LayerTex>> slots_;
  std::optional<textlayer::TextExport> captions_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool norm16_ = false;
};

}  // namespace player::exporter
