#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "exporter/run.h"
#include "gpu/compositor.h"
#include "gpu/device.h"
#include "textlayer/text_layer.h"

namespace player::exporter {

// The export's GPU context and compositor, made on a thread of their own
// ("export-gpu") before an export asks for them: a context with its shaders
// takes as long to make as a window, which the export need not wait for
// again. What no export took is destroyed on that thread with its context.
class StagePrep {
 public:
  // Runs on the thread before anything is made; its error becomes the
  // preparation's (tests hold or fail the preparation with it).
  using Gate = std::function<std::expected<void, std::string>()>;
  struct Made {
    std::shared_ptr<gpu::Device> device;
    std::unique_ptr<gpu::Compositor> compositor;
    bool norm16 = false;  // what the compositor was made with
  };

  // Null when no thread could be started: the export makes its own.
  static std::shared_ptr<StagePrep> start(Gate gate = {});
  ~StagePrep();
  StagePrep(const StagePrep&) = delete;
  StagePrep& operator=(const StagePrep&) = delete;

  // For the thread that draws, once: waits until the context and compositor
  // are made, makes the context current on the calling thread and hands
  // them over; the error ("gpu: …") when they could not be made.
  std::expected<Made, std::string> take();
  // Whether take() would not wait.
  bool ready() const;

 private:
  StagePrep() = default;
  void make(const Gate& gate);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;  // made, or failed
  bool taken_ = false;
  bool closing_ = false;
  std::optional<Made> made_;
  std::string error_;
  void* display_ = nullptr;  // EGL's, for moving the context between threads
  void* context_ = nullptr;
  std::thread thread_;
};

using PrepareStage = std::function<std::shared_ptr<StagePrep>()>;

// The export's own GPU context (headless, never the window's) with its
// compositor, the offscreen "export" texture read straight into the
// pictures, and the caption renderer.
class GlStage final : public Stage {
 public:
  // A stage whose context is made by `start`, on the thread that draws, or
  // taken there from `prep` when one is given.
  static std::unique_ptr<GlStage> unstarted(std::uint32_t canvas_width, std::uint32_t canvas_height, bool norm16,
                                            std::shared_ptr<StagePrep> prep = nullptr);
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
  std::shared_ptr<StagePrep> prep_;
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
