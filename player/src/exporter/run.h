#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/mixer.h"
#include "decode/frame.h"
#include "exporter/runner.h"
#include "strandel/timeline.h"

// One export: every output frame of the project (or its loop region) is
// composed at the canvas size and read back on the export thread, then
// scaled and encoded with the mixed audio into an MP4 file on the encoder
// thread while the next frames are composed.
namespace player::exporter {

// The GPU side of one export: a texture a slot key, and the composed
// canvas read back.
class Stage {
 public:
  virtual ~Stage() = default;
  // Makes what drawing needs (a GPU context). The export calls it once,
  // after the first frame's decoders have started: a context takes about as
  // long to make as their first pictures. An error ends the export before
  // its file is made.
  virtual std::expected<void, std::string> start() { return {}; }
  virtual void upload(const std::string& key, const decode::Frame& frame) = 0;
  virtual void upload_rgba(const std::string& key, std::uint32_t width, std::uint32_t height,
                           const std::uint8_t* pixels) = 0;
  virtual bool has(const std::string& key) const = 0;
  // Whether a lone video layer filling the canvas with no grade, placement
  // or caption comes out of `render` as its decoded picture, so that such
  // frames may skip the stage.
  virtual bool draws_untouched_exactly() const { return false; }
  // Whether frames of videos over the whole canvas and stills, each with
  // only affine colour steps, under the caption, come out of `render` as
  // `draw_yuv` draws them (within rounding), so that such frames may skip
  // the stage too.
  virtual bool matches_yuv_grade() const { return false; }
  virtual void drop(const std::string& key) = 0;
  // Draws the layers that have a texture, bottom first, over opaque black,
  // the project's caption at t on top, and reads the canvas into `rgba`
  // (packed rows of canvas width × 4).
  virtual std::expected<void, std::string> render(const strandel::model::Project& project,
                                                  const std::vector<strandel::timeline::Layer>& layers,
                                                  const std::vector<std::string>& keys, double t,
                                                  std::vector<std::uint8_t>& rgba) = 0;
};

// The export's own mixer, running from `start` seconds on with no warm-up.
// Track chains made for it start as an export's only when the export starts
// at the beginning of the timeline.
audio::Mixer export_mixer(double start);

// The export of `job` into `job.options.output`, drawing on `stage`.
std::expected<std::filesystem::path, std::string> run(const Job& job, const ProgressFn& progress, Stage& stage);

}  // namespace player::exporter
