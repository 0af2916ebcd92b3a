#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode/frame.h"
#include "gpu/device.h"
#include "strandel/color/grade.h"
#include "strandel/color/pixel.h"
#include "strandel/timeline.h"

// The layer pipeline: turns one visual layer (a decoded video frame or an
// RGBA picture) into a graded, placed quad. One compositor a device, used
// only on that device's thread.
namespace player::gpu {

// The layer shader's uniform block: 25 vectors of four floats.
inline constexpr std::size_t kLayerBlockFloats = 100;
using LayerBlock = std::array<float, kLayerBlockFloats>;

// One (hash of a .cube text, bit pattern of its intensity) a LUT of the grade.
using LutKey = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

enum LayerKind : std::uint8_t { kKindNv12 = 0, kKindP010 = 1, kKindRgba = 2 };

// The textures, uniform block and bind group of one drawn source.
struct LayerTex {
  std::shared_ptr<Buffer> uniform;
  // The colour steps its variant has folded into one affine map (`Fold`).
  std::shared_ptr<Buffer> fold;
  std::optional<std::array<float, 12>> fold_rows;  // as last written
  std::shared_ptr<Texture> luma;
  std::shared_ptr<Texture> chroma;
  // Video only: the planes the previous frame was drawn from. The next frame
  // is written into these, so its upload never waits for a draw still reading
  // the others.
  std::shared_ptr<Texture> spare_luma;
  std::shared_ptr<Texture> spare_chroma;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Video only: how the picture stands upright and the width of a sample
  // against its height; the fit and the corners follow the shown shape.
  decode::Turn turn;
  float sar = 1;
  std::shared_ptr<BindGroup> bind_group;
  std::optional<strandel::color::CurveTable> curve;
  std::optional<LutKey> lut_key;
  float kr = 0.2126f;
  float kb = 0.0722f;
  std::uint8_t transfer = 0;
  bool full_range = false;
  std::uint8_t kind = kKindNv12;
  bool lut_bound = false;
  bool text_overlay = false;
  std::uint32_t variant = 0;  // the shader steps its last written block uses
  // Its last written block draws alpha exactly 1 wherever it draws.
  bool opaque = false;
  // Its last written block places the picture, unturned and unscaled, exactly
  // over a canvas of the picture's own size.
  bool fills_canvas = false;
  // Video only: the 8-bit picture last uploaded, shared with a reader that
  // can take it as it is (the preview's encoder scales it itself).
  std::shared_ptr<const AVFrame> picture;
};

// The uniform block of a layer placed with `transform` on a canvas of
// `canvas_w` × `canvas_h`; `srgb`: the target stores sRGB.
LayerBlock layer_block(const LayerTex& layer, const strandel::timeline::Transform& transform,
                       const strandel::color::GradeParams& grade, float canvas_w, float canvas_h, bool srgb);

// The steps of the layer shader a uniform block needs, one bit a step
// (kStep*); the others are identities for it and are left out of its variant.
namespace step {
inline constexpr std::uint32_t balance = 1u << 0, exposure = 1u << 1, brightness = 1u << 2, contrast = 1u << 3,
                               highlights = 1u << 4, shadows = 1u << 5, saturate = 1u << 6, vibrance = 1u << 7,
                               curve = 1u << 8, bands = 1u << 9, wheels = 1u << 10, hue = 1u << 11,
                               vignette = 1u << 12, lut = 1u << 13, srgb = 1u << 14, rgba = 1u << 15,
                               overlay = 1u << 16, full_range = 1u << 17, hdr = 1u << 18,
                               // the folded map of `Fold`, and whether it mixes the channels
                               fold = 1u << 19, fold_matrix = 1u << 20,
                               // the picture read unfiltered, texel for pixel
                               fetch = 1u << 21;
}  // namespace step
std::uint32_t layer_variant(const LayerBlock& block);

// The leading affine colour steps of a block's variant folded into one map,
// as the grade folds them (`strandel::color::fold_steps`); `steps` in the
// bits of `step`.
using Fold = strandel::color::Fold;
Fold fold_steps(const LayerBlock& block, std::uint32_t variant);
// The defines that build the variant of the layer shader for these steps.
std::string variant_defines(std::uint32_t steps);

// The texture bytes of a 3-D LUT: RGBA8, red fastest, alpha 255.
std::vector<std::uint8_t> lut_bytes(const strandel::color::Lut3d& lut);
// The table resampled trilinearly to an edge of `limit` entries; unchanged
// when it is no larger.
strandel::color::Lut3d lut_within(const strandel::color::Lut3d& lut, std::uint32_t limit);

class Compositor {
 public:
  // Caches empty themselves before a use that finds more than this many entries.
  static constexpr std::size_t kCacheLimit = 64;

  // `norm16`: 10-bit video goes into 16-bit textures (else their high
  // bytes into 8-bit ones). Fails only when the layer shader cannot be built.
  static std::expected<std::unique_ptr<Compositor>, std::string> create(std::shared_ptr<Device> device, bool norm16,
                                                                        Format target);
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;
  ~Compositor();

  Device& device() const { return *device_; }
  // The whole layer shader, which tests every step on the uniforms.
  const Pipeline& pipeline() const { return *pipeline_; }
  // The steps of the layer's last written block, drawn into a target area
  // of `target_w` × `target_h` pixels (0: not known to be whole pixels).
  static std::uint32_t variant_for(const LayerTex& layer, std::uint32_t target_w = 0, std::uint32_t target_h = 0);
  // The variant built for those steps; made on first use, the whole shader
  // should it not build.
  const Pipeline& pipeline_for(const LayerTex& layer, std::uint32_t target_w = 0, std::uint32_t target_h = 0);
  bool srgb() const { return srgb_; }

  // A decoded NV12 or P010 frame. A side beyond the device's 2-D limit
  // leaves the slot empty (the layer is not drawn), warned once per source.
  void upload(std::optional<LayerTex>& slot, const decode::Frame& frame, std::string_view source = {});
  // An RGBA picture, rows of 4·width bytes, top row first. Clears the
  // text-overlay flag.
  void upload_rgba(std::optional<LayerTex>& slot, std::uint32_t width, std::uint32_t height,
                   const std::uint8_t* pixels);
  // Binds the grade's tone curve and combined LUT; nothing when unchanged.
  void prepare_grade(LayerTex& layer, const strandel::color::Grade& grade);
  void write_layer(LayerTex& layer, const strandel::timeline::Transform& transform,
                   const strandel::color::GradeParams& grade, float canvas_w, float canvas_h);

  std::uint64_t lut_hash(const strandel::color::CubeText& text);
  std::shared_ptr<Texture> lut_texture(const strandel::color::Lut3d& lut);
  std::shared_ptr<Texture> curve_texture(const strandel::color::CurveTable& curve);

  std::size_t curve_cache_size() const { return curve_cache_.size(); }
  std::size_t lut_cache_size() const { return lut_cache_.size(); }
  // Tests: a 3-D texture edge below the device's, as a smaller GPU has.
  void limit_lut_edge(std::uint32_t edge) { lut_edge_ = edge; }

 private:
  explicit Compositor(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  LayerTex make_layer(std::uint8_t kind, std::uint32_t width, std::uint32_t height);
  void rebind(LayerTex& layer, std::shared_ptr<Texture> curve, std::shared_ptr<Texture> lut);

  struct Memo {
    strandel::color::CubeText text;  // held, so its address is not reused while the entry lives
    std::uint64_t hash = 0;
  };

  std::shared_ptr<Device> device_;
  std::vector<std::uint8_t> scratch_;
  std::shared_ptr<Pipeline> pipeline_;
  std::map<std::uint32_t, std::shared_ptr<Pipeline>> variants_;
  std::shared_ptr<Sampler> sampler_;
  std::shared_ptr<Texture> identity_curve_;
  std::shared_ptr<Texture> identity_lut_;
  std::map<strandel::color::CurveTable, std::shared_ptr<Texture>> curve_cache_;
  std::map<LutKey, std::shared_ptr<Texture>> lut_cache_;
  std::map<std::pair<const void*, std::size_t>, Memo> hash_memo_;
  std::set<std::string, std::less<>> oversize_warned_;
  bool norm16_ = false;
  bool srgb_ = false;
  std::uint32_t lut_edge_ = 0;  // 0: the device's limit
};

}  // namespace player::gpu
