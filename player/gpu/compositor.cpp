/*
 * Turns timeline layers into what the layer shader draws. Frames or RGBA pixels go into textures
 * first, then `prepare_grade` binds the curve and colour table, then `write_layer` packs geometry
 * and grade into one uniform block and derives from it the set of shader steps that run.
 * `pipeline_for` comes last, as it reads the variant and flags that `write_layer` leaves on the
 * layer. Step bits, block slots and bind numbers are shared between these functions by position,
 * so a change in one has to be made in the others too.
 */
#include "gpu/compositor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "gpu/shaders.h"
#include "log.h"
#include "strandel/text/sip_hash.h"

namespace player::gpu {

namespace color = strandel::color;

namespace {

constexpr std::size_t kLayerBlockBytes = kLayerBlockFloats * sizeof(float);
// 100 floats: 16 for corners, 16 for canvas positions, 24 for flags and single settings, 32 for
// bands and 12 for wheels.
static_assert(kLayerBlockBytes == 400);

// Chroma size of a halved plane, rounded up so that an odd edge keeps its last samples: 5 gives 3,
// 4 gives 2.
std::uint32_t half_up(std::uint32_t v) { return (v + 1) / 2; }

}  // namespace

// Fits the picture whole inside the canvas, then applies scale, rotation and offset about the
// centre. A 1920×1080 layer on a 1280×720 canvas gets a fit of 2/3 and half sizes of 640 and 360,
// so untransformed it covers the canvas exactly.
LayerBlock layer_block(const LayerTex& layer, const strandel::timeline::Transform& transform,
                       const color::GradeParams& grade, float canvas_w, float canvas_h, bool srgb) {
  LayerBlock b{};
  // The shown shape: samples widened by their aspect, then turned upright.
  const auto& turn = layer.turn;
  // A zero, negative or NaN aspect counts as square, and the sizes below are at least 1, so the
  // fit never divides by zero.
  const float sar = layer.sar > 0 ? layer.sar : 1.0f;
  float tw = static_cast<float>(std::max<std::uint32_t>(layer.width, 1)) * sar;
  float th = static_cast<float>(std::max<std::uint32_t>(layer.height, 1));
  // Must follow the widening, because the aspect belongs to the stored rows: 1440×1080 at 4:3
  // becomes 1920×1080, and only then 1080×1920.
  if (turn.sideways()) std::swap(tw, th);
  const float fit = std::min(canvas_w / tw, canvas_h / th);
  const float hx = tw * fit / 2;
  const float hy = th * fit / 2;
  const float cx = canvas_w / 2 + static_cast<float>(transform.x);
  const float cy = canvas_h / 2 + static_cast<float>(transform.y);
  const float k = static_cast<float>(transform.scale);
  // Degrees to radians, negated because pixel y runs downwards: a positive rotation turns the
  // picture anticlockwise on screen.
  const float a = -static_cast<float>(transform.rotation) * 0.017453292f;
  const float s = std::sin(a);
  const float c = std::cos(a);
  // Top left, top right, bottom left, bottom right. The tables `shown` and `uv` use the same
  // order, and the loops pair them by index.
  const float offsets[4][2] = {{-hx * k, -hy * k}, {hx * k, -hy * k}, {-hx * k, hy * k}, {hx * k, hy * k}};
  // The texel under each shown corner: the turn's inverse (its transpose),
  // after moving the turned unit square back onto [0, 1]².
  const float shown[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  // The lowest coordinates the turned unit square reaches. With a=0, b=1, c=-1, d=0 they are -1
  // and 0, so the shown top left becomes (-1, 0) and reads texel corner (0, 1), the stored bottom
  // left: a clockwise quarter turn.
  const float lo_p = static_cast<float>(std::min<int>(turn.a, 0) + std::min<int>(turn.c, 0));
  const float lo_q = static_cast<float>(std::min<int>(turn.b, 0) + std::min<int>(turn.d, 0));
  float source[4][2];
  for (int i = 0; i < 4; ++i) {
    const float p = shown[i][0] + lo_p;
    const float q = shown[i][1] + lo_q;
    source[i][0] = static_cast<float>(turn.a) * p + static_cast<float>(turn.b) * q;
    source[i][1] = static_cast<float>(turn.c) * p + static_cast<float>(turn.d) * q;
  }
  for (int i = 0; i < 4; ++i) {
    const float u = offsets[i][0];
    const float v = offsets[i][1];
    const float px = cx + (u * c - v * s);
    const float py = cy + (u * s + v * c);
    // Pixels to clip space: x from 0 to `canvas_w` becomes -1 to 1, and y is flipped because clip
    // space runs upwards.
    b[i * 4 + 0] = px / canvas_w * 2 - 1;
    b[i * 4 + 1] = 1 - py / canvas_h * 2;
    b[i * 4 + 2] = source[i][0];
    b[i * 4 + 3] = source[i][1];
  }
  // Where the fitted picture lies on the canvas as fractions, without the layer's own offset,
  // scale or rotation. A 1440×1080 picture on 1920×1080 runs from 0.125 to 0.875 across.
  const float uv[4][2] = {{0.5f - hx / canvas_w, 0.5f - hy / canvas_h},
                          {0.5f + hx / canvas_w, 0.5f - hy / canvas_h},
                          {0.5f - hx / canvas_w, 0.5f + hy / canvas_h},
                          {0.5f + hx / canvas_w, 0.5f + hy / canvas_h}};
  for (int i = 0; i < 4; ++i) {
    b[16 + i * 4 + 0] = uv[i][0];
    b[16 + i * 4 + 1] = uv[i][1];
  }
  const auto p = grade.to_array();
  const auto set4 = [&b](std::size_t at, float x, float y, float z, float w) {
    b[at] = x;
    b[at + 1] = y;
    b[at + 2] = z;
    b[at + 3] = w;
  };
  // From here on the slots are grouped in fours. `layer_variant` and `fold_steps` read them back
  // by bare index, so moving a value here means changing the index there.
  set4(32, static_cast<float>(transform.opacity), srgb ? 1.0f : 0.0f, layer.kind == kKindRgba ? 1.0f : 0.0f,
       layer.text_overlay ? 1.0f : 0.0f);
  set4(36, layer.kr, layer.kb, layer.full_range ? 1.0f : 0.0f, static_cast<float>(layer.transfer));
  set4(40, p[30], p[31], p[24], p[25]);
  set4(44, p[26], p[27], p[28], p[29]);
  set4(48, p[32], p[33], p[34], layer.curve ? 1.0f : 0.0f);
  set4(52, layer.lut_bound ? 1.0f : 0.0f, p[44], 0, 0);
  // Three values and a filler zero per band, hence the stride of 4 where they are read back.
  for (std::size_t j = 0; j < 8; ++j) set4(56 + 4 * j, p[3 * j], p[3 * j + 1], p[3 * j + 2], 0);
  for (std::size_t w = 0; w < 3; ++w) set4(88 + 4 * w, p[35 + 3 * w], p[36 + 3 * w], p[37 + 3 * w], 0);
  return b;
}

// Reads the finished block rather than the grade, so the chosen steps always match the numbers the
// shader receives. A step is left out at its neutral value, which is 1 for brightness and
// saturation and 0 for the other settings.
std::uint32_t layer_variant(const LayerBlock& b) {
  std::uint32_t v = 0;
  const auto when = [&v](bool on, std::uint32_t bit) {
    if (on) v |= bit;
  };
  // Written so that a NaN keeps its step, as the whole shader would run it.
  when(b[33] > 0.5f, step::srgb);
  // Text overlays stop here: they keep only the sRGB bit, so no grade setting can reach them or
  // multiply their variants.
  if (b[35] > 0.5f) return v | step::overlay;
  when(b[34] > 0.5f, step::rgba);
  // Range and transfer only matter when converting from luma and chroma. Ignoring them for RGBA
  // keeps equal pictures on one pipeline.
  if (!(b[34] > 0.5f)) {
    when(b[38] > 0.5f, step::full_range);
    when(b[39] > 0.5f, step::hdr);
  }
  when(b[40] != 0 || b[41] != 0, step::balance);
  when(b[42] != 0, step::exposure);
  when(b[43] != 1, step::brightness);
  when(b[44] != 0, step::contrast);
  when(b[45] != 1, step::saturate);
  when(b[46] != 0, step::vibrance);
  // Tiny hue angles left by rounding count as none.
  when(!(std::abs(b[47]) < 1e-5f), step::hue);
  when(b[48] != 0, step::highlights);
  when(b[49] != 0, step::shadows);
  when(b[50] > 0, step::vignette);
  when(b[51] > 0.5f, step::curve);
  when(b[52] > 0.5f, step::lut);
  for (std::size_t i = 0; i < 8; ++i) {
    // One changed value in one band is enough, as all eight share a single bit.
    when(b[56 + 4 * i] != 0 || b[57 + 4 * i] != 0 || b[58 + 4 * i] != 0, step::bands);
  }
  // Starts at the wheel's second value: the first alone, with the other two at zero, does not
  // switch the step on.
  for (std::size_t i = 0; i < 3; ++i) when(b[89 + 4 * i] != 0 || b[90 + 4 * i] != 0, step::wheels);
  return v;
}

// The shader's colour steps carry the bits of the grade's own, so a variant
// is the set of grade steps that run.
static_assert([] {
  using S = color::Step;
  // A pair that differs stops the build. `fold_steps` passes the variant's bits straight to the
  // grade code, which would otherwise fold the wrong steps.
  const std::pair<std::uint32_t, S> same[] = {
      {step::balance, S::balance},   {step::exposure, S::exposure}, {step::brightness, S::brightness},
      {step::contrast, S::contrast}, {step::highlights, S::highlights}, {step::shadows, S::shadows},
      {step::saturate, S::saturate}, {step::vibrance, S::vibrance}, {step::curve, S::curve},
      {step::bands, S::bands},       {step::wheels, S::wheels},     {step::hue, S::hue},
      {step::vignette, S::vignette}};
  for (const auto& [bit, grade_step] : same)
    if (bit != color::bit(grade_step)) return false;
  return true;
}());

// Rebuilds just the eight settings that folding is given, from the same block the shader reads;
// the other parameters keep their defaults.
Fold fold_steps(const LayerBlock& b, std::uint32_t variant) {
  color::GradeParams p;
  p.temperature = b[40];
  p.tint = b[41];
  p.exposure = b[42];
  p.brightness = b[43];
  p.contrast = b[44];
  p.saturate = b[45];
  p.vibrance = b[46];
  p.hue = b[47];
  // One less than a single bit sets every bit below it (0b1000 becomes 0b0111), so the steps from
  // `finish` upwards are never offered for folding.
  return color::fold_steps(p, variant & (color::bit(color::Step::finish) - 1));
}

// Writes a define for every known step, 1 or 0, so the shader can test each name without checking
// that it exists. For sRGB with RGBA, `WITH_SRGB` and `WITH_RGBA` are 1 and the rest 0.
std::string variant_defines(std::uint32_t steps) {
  // A new step needs a row here: without one its bit would give a separate pipeline with the same
  // shader text.
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {step::balance, "BALANCE"},   {step::exposure, "EXPOSURE"},     {step::brightness, "BRIGHTNESS"},
      {step::contrast, "CONTRAST"}, {step::highlights, "HIGHLIGHTS"}, {step::shadows, "SHADOWS"},
      {step::saturate, "SATURATE"}, {step::vibrance, "VIBRANCE"},     {step::curve, "CURVE"},
      {step::bands, "BANDS"},       {step::wheels, "WHEELS"},         {step::hue, "HUE"},
      {step::vignette, "VIGNETTE"}, {step::lut, "LUT"},               {step::srgb, "SRGB"},
      {step::rgba, "RGBA"},         {step::overlay, "OVERLAY"},       {step::full_range, "FULL_RANGE"},
      {step::hdr, "HDR"},           {step::fold, "FOLD"},             {step::fold_matrix, "FOLD_MATRIX"},
      {step::fetch, "FETCH"},
  };
  std::string out = "#define VARIANT 1\n";
  for (const auto& [bit, name] : kNames) {
    out += "#define WITH_";
    out += name;
    out += (steps & bit) != 0 ? " 1\n" : " 0\n";
  }
  return out;
}

// Packs the table as RGBA bytes, since the texture has four channels. Values are clamped and
// rounded to nearest, so 0.5 becomes 128.
std::vector<std::uint8_t> lut_bytes(const color::Lut3d& lut) {
  const std::size_t entries = static_cast<std::size_t>(lut.size) * lut.size * lut.size;
  std::vector<std::uint8_t> out(entries * 4);
  // Stops at the end of a table shorter than its size promises; the remaining entries stay zero.
  for (std::size_t i = 0; i < entries && 3 * i + 2 < lut.data.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float v = std::clamp(lut.data[3 * i + c], 0.0f, 1.0f);
      out[4 * i + c] = static_cast<std::uint8_t>(std::min(std::floor(v * 255.0f + 0.5f), 255.0f));
    }
    out[4 * i + 3] = 255;
  }
  return out;
}

// Returns the table as it is when it fits, otherwise samples it on a coarser grid. From 65 to 33
// the step is 1/32, so index 16 reads the old table at 0.5.
color::Lut3d lut_within(const color::Lut3d& lut, std::uint32_t limit) {
  // At least two points per edge, because the step divides by `limit - 1`.
  limit = std::max<std::uint32_t>(limit, 2);
  if (lut.size <= limit) return lut;
  color::Lut3d out{.size = limit, .data = {}};
  out.data.reserve(3 * static_cast<std::size_t>(limit) * limit * limit);
  const float step = 1.0f / static_cast<float>(limit - 1);
  for (std::uint32_t b = 0; b < limit; ++b) {
    for (std::uint32_t g = 0; g < limit; ++g) {
      // Red runs fastest and blue slowest, the order in which the texture is filled.
      for (std::uint32_t r = 0; r < limit; ++r) {
        const auto rgb = color::sample(lut, {r * step, g * step, b * step});
        out.data.insert(out.data.end(), rgb.begin(), rgb.end());
      }
    }
  }
  return out;
}

std::expected<std::unique_ptr<Compositor>, std::string> Compositor::create(std::shared_ptr<Device> device, bool norm16,
                                                                          Format target) {
  std::unique_ptr<Compositor> c(new Compositor(std::move(device)));
  // The general pipeline, built without variant defines. It must exist before anything is drawn,
  // because `pipeline_for` falls back on it, so its failure is the one that `create` reports.
  auto pipeline = Pipeline::create({.label = "layer", .shader = shaders::layer(), .vertex = std::nullopt});
  if (!pipeline) return std::unexpected(pipeline.error());
  c->pipeline_ = std::move(*pipeline);
  c->sampler_ = Sampler::create({.label = "video", .linear = true});
  // Both identity textures have to be ready before the first `make_layer`, which binds them.
  c->identity_curve_ = c->curve_texture(color::identity_curve());
  // The eight corners of the colour cube, each mapped to itself, red fastest.
  color::Lut3d identity{.size = 2, .data = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1}};
  c->identity_lut_ = c->lut_texture(identity);
  c->norm16_ = norm16;
  c->srgb_ = is_srgb(target);
  return c;
}

Compositor::~Compositor() = default;

// Makes the buffers and textures for one size and kind, with the identity curve and table bound.
// The textures hold no picture yet, and a grade bound to an earlier layer is gone until
// `prepare_grade` runs again.
LayerTex Compositor::make_layer(std::uint8_t kind, std::uint32_t width, std::uint32_t height) {
  LayerTex layer;
  layer.kind = kind;
  layer.width = width;
  layer.height = height;
  layer.uniform = Buffer::create(*device_, "layer", kLayerBlockBytes, usage::uniform | usage::copy_dst);
  layer.fold = Buffer::create(*device_, "fold", sizeof(Fold::rows), usage::uniform | usage::copy_dst);
  switch (kind) {
    case kKindNv12:
      layer.luma = Texture::create({.label = "luma", .format = Format::r8, .width = width, .height = height});
      layer.chroma = Texture::create(
          {.label = "chroma", .format = Format::rg8, .width = half_up(width), .height = half_up(height)});
      break;
    case kKindP010:
      layer.luma = Texture::create({.label = "luma", .format = Format::r16, .width = width, .height = height});
      layer.chroma = Texture::create(
          {.label = "chroma", .format = Format::rg16, .width = half_up(width), .height = half_up(height)});
      break;
    default:
      // RGBA pixels live whole in the luma slot. The single chroma texel only fills its binding,
      // so every kind has the same bind group layout.
      layer.luma = Texture::create({.label = "luma", .format = Format::rgba8, .width = width, .height = height});
      layer.chroma = Texture::create({.label = "chroma", .format = Format::rg8, .width = 1, .height = 1});
      break;
  }
  rebind(layer, identity_curve_, identity_lut_);
  return layer;
}

// A bind group points at particular textures, so it is made anew whenever one is replaced or
// swapped. Bindings 4 and 5 are looked up by number in `upload`.
void Compositor::rebind(LayerTex& layer, std::shared_ptr<Texture> curve, std::shared_ptr<Texture> lut) {
  layer.bind_group = std::make_shared<BindGroup>("layer", std::vector<BindEntry>{
                                                              BindEntry::of(0, layer.uniform),
                                                              BindEntry::of(1, layer.luma),
                                                              BindEntry::of(2, layer.chroma),
                                                              BindEntry::of(3, sampler_),
                                                              BindEntry::of(4, std::move(curve)),
                                                              BindEntry::of(5, std::move(lut)),
                                                              BindEntry::of(6, layer.fold),
                                                          });
}

void Compositor::upload(std::optional<LayerTex>& slot, const decode::Frame& frame, std::string_view source) {
  const AVFrame* picture = frame.picture.get();
  // Without a usable picture the slot keeps what it last showed.
  if (picture == nullptr || picture->width <= 0 || picture->height <= 0) return;
  const auto w = static_cast<std::uint32_t>(picture->width);
  const auto h = static_cast<std::uint32_t>(picture->height);
  const std::uint32_t limit = device_->limits().max_texture_2d;
  if (w > limit || h > limit) {
    // A texture that size cannot be made; the layer stays away rather than
    // drawing a broken texture every frame.
    if (oversize_warned_.insert(std::string(source)).second) {
      log::main().warn("videobeeld te groot voor de GPU: {}×{} (hoogstens {}) in {}", w, h, limit, source);
    }
    slot.reset();
    return;
  }
  const bool ten_bit = frame.layout == decode::kP010;
  // Ten-bit frames on a device without 16-bit formats get the 8-bit textures and are reduced
  // further down.
  const std::uint8_t kind = ten_bit && norm16_ ? kKindP010 : kKindNv12;
  if (!slot || slot->kind != kind || slot->width != w || slot->height != h) {
    slot = make_layer(kind, w, h);
  } else {
    LayerTex& layer = *slot;
    // The second pair is made when a second frame arrives, so a layer that gets one frame holds
    // one pair. After that the pairs alternate, and a write never lands in the textures of the
    // frame before.
    if (!layer.spare_luma) {
      layer.spare_luma = Texture::create(layer.luma->desc());
      layer.spare_chroma = Texture::create(layer.chroma->desc());
    }
    std::swap(layer.luma, layer.spare_luma);
    std::swap(layer.chroma, layer.spare_chroma);
    // The grade's textures are carried over from the old bind group. `prepare_grade` returns early
    // when the grade is unchanged, so falling back to identity here would lose the grade from the
    // second frame on.
    std::shared_ptr<Texture> curve = identity_curve_;
    std::shared_ptr<Texture> lut = identity_lut_;
    for (const auto& e : layer.bind_group->entries()) {
      if (e.binding == 4) curve = e.texture;
      if (e.binding == 5) lut = e.texture;
    }
    rebind(layer, std::move(curve), std::move(lut));
  }
  LayerTex& layer = *slot;
  // Copied on every frame, since these can change while the size stays the same; `layer_block`
  // reads them afterwards.
  layer.turn = frame.turn;
  layer.sar = frame.sar;
  layer.kr = frame.kr;
  layer.kb = frame.kb;
  layer.transfer = frame.transfer;
  layer.full_range = frame.full_range;
  layer.picture.reset();
  if (!ten_bit) {
    // A new reference to the decoded 8-bit frame, owned by the layer and freed by the deleter. If
    // cloning fails, or for ten-bit frames, `picture` stays empty.
    if (AVFrame* ref = av_frame_clone(picture)) {
      layer.picture.reset(ref, [](const AVFrame* f) {
        auto* owned = const_cast<AVFrame*>(f);
        av_frame_free(&owned);
      });
    }
  }
  const std::uint32_t cw = half_up(w);
  const std::uint32_t ch = half_up(h);
  if (!ten_bit || kind == kKindP010) {
    layer.luma->write(picture->data[0], static_cast<std::size_t>(picture->linesize[0]), w, h);
    layer.chroma->write(picture->data[1], static_cast<std::size_t>(picture->linesize[1]), cw, ch);
    return;
  }
  // No 16-bit formats: keep the high byte of every little-endian sample.
  const auto reduce = [this](const std::uint8_t* plane, int stride, std::size_t samples, std::uint32_t rows) {
    // The ten bits sit at the top of each 16-bit sample: 512 is stored as 0x8000, bytes 00 80, and
    // 0x80 is kept.
    scratch_.resize(samples * rows);
    for (std::uint32_t y = 0; y < rows; ++y) {
      // The offset is worked out as a signed wide value, so a negative line size steps backwards
      // as it should.
      const std::uint8_t* row = plane + static_cast<std::ptrdiff_t>(y) * stride;
      std::uint8_t* out = scratch_.data() + y * samples;
      for (std::size_t i = 0; i < samples; ++i) out[i] = row[2 * i + 1];
    }
  };
  reduce(picture->data[0], picture->linesize[0], w, h);
  // Has to come before the second `reduce`, which overwrites the same scratch buffer.
  layer.luma->write(scratch_.data(), w, w, h);
  // Each chroma texel is two samples, so a picture 5 wide has 3 texels and 6 bytes per row.
  reduce(picture->data[1], picture->linesize[1], 2 * static_cast<std::size_t>(cw), ch);
  layer.chroma->write(scratch_.data(), 2 * static_cast<std::size_t>(cw), cw, ch);
}

// Takes tightly packed rows of four bytes per pixel and rewrites the texture in place, without a
// spare pair. Empty input changes nothing.
void Compositor::upload_rgba(std::optional<LayerTex>& slot, std::uint32_t width, std::uint32_t height,
                             const std::uint8_t* pixels) {
  if (width == 0 || height == 0 || pixels == nullptr) return;
  if (!slot || slot->kind != kKindRgba || slot->width != width || slot->height != height) {
    slot = make_layer(kKindRgba, width, height);
  }
  // Cleared on every upload, so a caller that wants an overlay has to mark the layer after this
  // call.
  slot->text_overlay = false;
  slot->luma->write(pixels, static_cast<std::size_t>(width) * 4, width, height);
}

void Compositor::prepare_grade(LayerTex& layer, const color::Grade& grade) {
  std::optional<LutKey> key;
  if (!grade.luts.empty()) {
    key.emplace();
    for (const auto& entry : grade.luts) {
      // The intensity is compared by its bits, so the key matches only on exactly the same value,
      // and a NaN still equals itself.
      key->emplace_back(lut_hash(entry.text), std::bit_cast<std::uint32_t>(entry.intensity));
    }
  }
  // The usual case during playback: with the same curve and tables, the existing bind group stays.
  if (grade.curve == layer.curve && key == layer.lut_key) return;

  std::shared_ptr<Texture> curve = identity_curve_;
  if (grade.curve) {
    // Emptying the whole cache is enough of a limit: textures still in use are held by their
    // layers' bind groups.
    if (curve_cache_.size() > kCacheLimit) curve_cache_.clear();
    auto& cached = curve_cache_[*grade.curve];
    if (!cached) cached = curve_texture(*grade.curve);
    curve = cached;
  }
  std::shared_ptr<Texture> lut;
  if (key) {
    if (lut_cache_.size() > kCacheLimit) lut_cache_.clear();
    auto found = lut_cache_.find(*key);
    if (found == lut_cache_.end()) {
      // A key whose texts all fail maps to nothing, so they are not parsed again.
      std::shared_ptr<Texture> made;
      if (auto table = color::build_lut(grade.luts)) made = lut_texture(*table);
      found = lut_cache_.emplace(*key, std::move(made)).first;
    }
    lut = found->second;
  }
  // Without a table, or when none could be built, the identity table fills the binding and the
  // shader's table step is left out.
  layer.lut_bound = lut != nullptr;
  rebind(layer, std::move(curve), lut ? lut : identity_lut_);
  // Recorded after binding, as the state that the next call compares with.
  layer.curve = grade.curve;
  layer.lut_key = std::move(key);
}

// Needs `prepare_grade` to have run for this grade, since the block takes its curve and table
// flags from the layer.
void Compositor::write_layer(LayerTex& layer, const strandel::timeline::Transform& transform,
                             const color::GradeParams& grade, float canvas_w, float canvas_h) {
  const LayerBlock block = layer_block(layer, transform, grade, canvas_w, canvas_h, srgb_);
  layer.uniform->write(0, block.data(), kLayerBlockBytes);
  layer.variant = layer_variant(block);
  const Fold fold = fold_steps(block, layer.variant);
  if (fold.steps != 0) {
    // Folded steps give up their own bits for one shared bit, plus the matrix bit when channels
    // mix. Layers that differ only in which steps were folded can so share a pipeline; the block
    // itself keeps the unfolded settings.
    layer.variant = (layer.variant & ~fold.steps) | step::fold | (fold.mixes ? step::fold_matrix : 0);
    // Worked out every frame, written only when it changes.
    if (layer.fold_rows != fold.rows) {
      layer.fold->write(0, fold.rows.data(), sizeof(fold.rows));
      layer.fold_rows = fold.rows;
    }
  }
  // RGBA and overlay pixels may carry alpha of their own, so only video at exactly full opacity
  // counts as covering what lies beneath.
  layer.opaque = (layer.variant & (step::rgba | step::overlay)) == 0 && transform.opacity == 1.0;
  // Exact comparisons on purpose: the slightest shift or scaling means texels no longer line up
  // with canvas pixels.
  layer.fills_canvas = layer.turn.identity() && layer.sar == 1.0f && static_cast<float>(layer.width) == canvas_w &&
                       static_cast<float>(layer.height) == canvas_h && transform.x == 0 && transform.y == 0 &&
                       transform.scale == 1 && transform.rotation == 0;
}

std::uint32_t Compositor::variant_for(const LayerTex& layer, std::uint32_t target_w, std::uint32_t target_h) {
  // The canvas and the target can differ in size. A 1920×1080 layer filling its canvas is fetched
  // texel by texel on a 1920×1080 target, but sampled on a 1280×720 one.
  const bool texel_for_pixel = layer.fills_canvas && target_w == layer.width && target_h == layer.height;
  return layer.variant | (texel_for_pixel ? step::fetch : 0);
}

// Builds a variant the first time it is asked for and keeps it by its bits.
const Pipeline& Compositor::pipeline_for(const LayerTex& layer, std::uint32_t target_w, std::uint32_t target_h) {
  const std::uint32_t variant = variant_for(layer, target_w, target_h);
  auto& cached = variants_[variant];
  if (!cached) {
    auto made = Pipeline::create({.label = "layer-variant", .shader = shaders::layer(), .vertex = std::nullopt},
                                 variant_defines(variant));
    if (made) {
      cached = std::move(*made);
    } else {
      log::main().warn("laagshader-variant {:#x} bouwt niet: {}", variant, made.error());
      // Stored under the failed variant too, so that it is neither built nor warned about again.
      cached = pipeline_;
    }
  }
  return *cached;
}

// Remembers hashes by the text's address and length, so a large table is not hashed on every
// frame. An address identifies a text only while that text lives, which is why the entry is given
// the text as well. A null text hashes like an empty one.
std::uint64_t Compositor::lut_hash(const color::CubeText& text) {
  if (hash_memo_.size() > kCacheLimit) hash_memo_.clear();
  const std::string_view bytes = text ? std::string_view(*text) : std::string_view{};
  const std::pair<const void*, std::size_t> id{text.get(), bytes.size()};
  if (auto found = hash_memo_.find(id); found != hash_memo_.end()) return found->second.hash;
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  data.push_back(0xFF);
  const std::uint64_t hash = strandel::text::sip_hash(data, 0, 0, 1, 3);
  hash_memo_.emplace(id, Memo{text, hash});
  return hash;
}

std::shared_ptr<Texture> Compositor::lut_texture(const color::Lut3d& lut) {
  std::uint32_t limit = device_->limits().max_texture_3d;
  // Zero means no limit beyond the GPU's own.
  if (lut_edge_ != 0) limit = std::min(limit, lut_edge_);
  // A table larger than the GPU takes is resampled to fit, never bound unwritten.
  const auto fitted = lut_within(lut, limit);
  const std::uint32_t n = std::max<std::uint32_t>(fitted.size, 1);
  auto texture =
      Texture::create({.label = "lut3d", .format = Format::rgba8, .width = n, .height = n, .depth = n, .three_d = true});
  const auto bytes = lut_bytes(fitted);
  // Written only when the bytes fill the whole cube; an empty table has none against the 4 that
  // its single texel needs.
  if (bytes.size() == 4 * static_cast<std::size_t>(n) * n * n) {
    texture->write(bytes.data(), 4 * static_cast<std::size_t>(n), n, n, n, n);
  }
  return texture;
}

// One byte per input level in a single row, so the curve table must hold 256 entries.
std::shared_ptr<Texture> Compositor::curve_texture(const color::CurveTable& curve) {
  auto texture = Texture::create({.label = "curve", .format = Format::r8, .width = 256, .height = 1});
  texture->write(curve.data(), 256, 256, 1);
  return texture;
}

}  // namespace player::gpu
