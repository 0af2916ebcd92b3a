#include "exporter/yuv_grade.h"

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "gpu/compositor.h"

namespace player::exporter {

std::optional<YuvGrade> yuv_grade(const strandel::timeline::Layer& layer, const decode::Frame& frame,
                                  std::uint32_t canvas_width, std::uint32_t canvas_height) {
  if (layer.kind.tag != strandel::timeline::LayerKind::Tag::Video || !frame.picture) return std::nullopt;
  const auto& m = layer.transform;
  if (m.x != 0 || m.y != 0 || m.scale != 1 || m.rotation != 0 || !(m.opacity >= 0 && m.opacity <= 1)) {
    return std::nullopt;
  }
  if (layer.grade.curve || !layer.grade.luts.empty()) return std::nullopt;
  if (frame.layout != decode::kNv12 || frame.transfer != decode::kSdr || !frame.turn.identity() || frame.sar != 1.0f) {
    return std::nullopt;
  }
  const auto w = static_cast<std::uint32_t>(frame.width());
  const auto h = static_cast<std::uint32_t>(frame.height());
  if (w != canvas_width || h != canvas_height || w % 2 != 0 || h % 2 != 0 || w == 0 || h == 0) return std::nullopt;

  // The steps the layer shader would run for this layer, as it works them out.
  gpu::LayerTex shape;
  shape.width = w;
  shape.height = h;
  shape.kr = frame.kr;
  shape.kb = frame.kb;
  shape.full_range = frame.full_range;
  shape.transfer = frame.transfer;
  const auto block = gpu::layer_block(shape, m, layer.grade.params, static_cast<float>(w), static_cast<float>(h), false);
  const std::uint32_t steps = gpu::layer_variant(block);
  const gpu::Fold fold = gpu::fold_steps(block, steps);
  if ((steps & ~(fold.steps | gpu::step::full_range)) != 0) return std::nullopt;
  if (1 - frame.kr - frame.kb == 0) return std::nullopt;

  // A map this steep could overflow the sums; the shader takes it as it is.
  for (const float v : fold.rows) {
    if (!(std::abs(v) <= 1e4f)) return std::nullopt;
  }

  YuvGrade g;
  if (fold.steps != 0) g.rows = fold.rows;
  g.opacity = static_cast<float>(m.opacity);
  g.kr = frame.kr;
  g.kb = frame.kb;
  g.full_range = frame.full_range;
  return g;
}

namespace {

// Finite values only here (8-bit samples, a checked map): min and max.
inline float unit(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// One value a pixel of a row for each of R, G and B: a row's graded colours,
// or the chroma terms of a chroma row spread over its pixels.
struct Row {
  explicit Row(int w) : r(w), g(w), b(w) {}
  std::vector<float> r, g, b;
};

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__)
#define PLAYER_WIDE __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define PLAYER_WIDE
#endif

// The chroma terms of a pixel: three quarters of its own chroma row's and a
// quarter of the nearer neighbour row's.
struct Near {
  const float* __restrict own_r;
  const float* __restrict own_g;
  const float* __restrict own_b;
  const float* __restrict near_r;
  const float* __restrict near_g;
  const float* __restrict near_b;
};

// A row's colours from its luma and the chroma terms spread over it, each
// clamped as the shader converts it; then the map, clamped again, times the
// opacity, unless `mapped` is false (the identity map at full opacity:
// 1·x + 0·y + 0·z + 0 is x, and x is already clamped).
PLAYER_WIDE void colour_row(const std::uint8_t* __restrict luma, Near c, int w, const YuvGrade& grade, bool mapped,
                            float y_offset, float y_scale, float* __restrict r, float* __restrict g,
                            float* __restrict b) {
  const float* __restrict own_r = c.own_r;
  const float* __restrict own_g = c.own_g;
  const float* __restrict own_b = c.own_b;
  const float* __restrict near_r = c.near_r;
  const float* __restrict near_g = c.near_g;
  const float* __restrict near_b = c.near_b;
  if (!mapped) {
    for (int x = 0; x < w; ++x) {
      const float y = (static_cast<float>(luma[x]) - y_offset) * y_scale;
      r[x] = unit(y + (0.75f * own_r[x] + 0.25f * near_r[x]));
      g[x] = unit(y + (0.75f * own_g[x] + 0.25f * near_g[x]));
      b[x] = unit(y + (0.75f * own_b[x] + 0.25f * near_b[x]));
    }
    return;
  }
  const float m00 = grade.rows[0], m01 = grade.rows[1], m02 = grade.rows[2], o0 = grade.rows[3];
  const float m10 = grade.rows[4], m11 = grade.rows[5], m12 = grade.rows[6], o1 = grade.rows[7];
  const float m20 = grade.rows[8], m21 = grade.rows[9], m22 = grade.rows[10], o2 = grade.rows[11];
  const float op = grade.opacity;
  for (int x = 0; x < w; ++x) {
    const float y = (static_cast<float>(luma[x]) - y_offset) * y_scale;
    const float r0 = unit(y + (0.75f * own_r[x] + 0.25f * near_r[x]));
    const float g0 = unit(y + (0.75f * own_g[x] + 0.25f * near_g[x]));
    const float b0 = unit(y + (0.75f * own_b[x] + 0.25f * near_b[x]));
    r[x] = unit(m00 * r0 + m01 * g0 + m02 * b0 + o0) * op;
    g[x] = unit(m10 * r0 + m11 * g0 + m12 * b0 + o1) * op;
    b[x] = unit(m20 * r0 + m21 * g0 + m22 * b0 + o2) * op;
  }
}

// A premultiplied row of opacity `op` over another: src + (1 − op)·dst.
PLAYER_WIDE void over_row(const float* __restrict src_r, const float* __restrict src_g,
                          const float* __restrict src_b, float keep, int w, float* __restrict r, float* __restrict g,
                          float* __restrict b) {
  for (int x = 0; x < w; ++x) {
    r[x] = src_r[x] + keep * r[x];
    g[x] = src_g[x] + keep * g[x];
    b[x] = src_b[x] + keep * b[x];
  }
}

PLAYER_WIDE void luma_row(const float* __restrict r, const float* __restrict g, const float* __restrict b, int w,
                          std::uint8_t* __restrict out) {
  for (int x = 0; x < w; ++x) {
    const float y = 16.0f + 219.0f * (0.2126f * r[x] + 0.7152f * g[x] + 0.0722f * b[x]);
    out[x] = static_cast<std::uint8_t>(static_cast<int>(y + 0.5f));
  }
}

// The chroma terms of one row of 4:2:0 samples (interleaved U, V): what each
// adds to R, G and B over luma.
PLAYER_WIDE void chroma_terms(const std::uint8_t* __restrict uv, int cw, float scale, float kr, float kb,
                              float* __restrict r, float* __restrict g, float* __restrict b) {
  const float kg = 1 - kr - kb;
  for (int i = 0; i < cw; ++i) {
    const float u = (static_cast<float>(uv[2 * i]) - 128.0f) * scale;
    const float v = (static_cast<float>(uv[2 * i + 1]) - 128.0f) * scale;
    r[i] = 2 * (1 - kr) * v;
    b[i] = 2 * (1 - kb) * u;
    g[i] = -(kr * r[i] + kb * b[i]) / kg;
  }
}

// Samples of a row spread over twice as many pixels: three quarters of the
// own sample and a quarter of the nearer neighbour's, the edges repeated.
PLAYER_WIDE void spread(const float* __restrict s, int n, float* __restrict out) {
  out[0] = s[0];
  out[2 * n - 1] = s[n - 1];
  if (n > 1) {
    out[1] = 0.75f * s[0] + 0.25f * s[1];
    out[2 * n - 2] = 0.75f * s[n - 1] + 0.25f * s[n - 2];
  }
  for (int i = 1; i + 1 < n; ++i) {
    out[2 * i] = 0.75f * s[i] + 0.25f * s[i - 1];
    out[2 * i + 1] = 0.75f * s[i] + 0.25f * s[i + 1];
  }
}

// The chroma of each 2×2 block: the mean of its four pixels, BT.709 video
// range. `step`: 1 for planes of their own, 2 for interleaved ones.
PLAYER_WIDE void chroma_row(const Row& top, const Row& bottom, int cw, int step, std::uint8_t* __restrict u_out,
                            std::uint8_t* __restrict v_out) {
  const float* __restrict r0 = top.r.data();
  const float* __restrict g0 = top.g.data();
  const float* __restrict b0 = top.b.data();
  const float* __restrict r1 = bottom.r.data();
  const float* __restrict g1 = bottom.g.data();
  const float* __restrict b1 = bottom.b.data();
  for (int i = 0; i < cw; ++i) {
    const float r = 0.25f * (r0[2 * i] + r0[2 * i + 1] + r1[2 * i] + r1[2 * i + 1]);
    const float g = 0.25f * (g0[2 * i] + g0[2 * i + 1] + g1[2 * i] + g1[2 * i + 1]);
    const float b = 0.25f * (b0[2 * i] + b0[2 * i + 1] + b1[2 * i] + b1[2 * i + 1]);
    // BT.709: Cb = (B − Y)/1.8556, Cr = (R − Y)/1.5748, in 224 levels.
    const float cb = 128.0f + 224.0f * (-0.114572f * r - 0.385428f * g + 0.5f * b);
    const float cr = 128.0f + 224.0f * (0.5f * r - 0.454153f * g - 0.045847f * b);
    u_out[step * i] = static_cast<std::uint8_t>(static_cast<int>(cb + 0.5f));
    v_out[step * i] = static_cast<std::uint8_t>(static_cast<int>(cr + 0.5f));
  }
}

// The premultiplied caption over a stretch of a row.
void blend_row(const std::uint8_t* caption, int x0, int x1, float* r, float* g, float* b) {
  constexpr float k = 1.0f / 255.0f;
  for (int x = x0; x < x1; ++x) {
    const std::uint8_t* p = caption + 4 * static_cast<std::ptrdiff_t>(x);
    const float keep = 1.0f - static_cast<float>(p[3]) * k;
    // Stored in 8 bits a channel, as the canvas would hold it.
    r[x] = unit(static_cast<float>(p[0]) * k + keep * r[x]);
    g[x] = unit(static_cast<float>(p[1]) * k + keep * g[x]);
    b[x] = unit(static_cast<float>(p[2]) * k + keep * b[x]);
  }
}

// One video layer's rows: its chroma terms kept for the three chroma rows a
// pair of pixel rows reads, spread over the pixels of a row as the GPU's
// filtered read spreads them (each pixel three quarters of its own block's
// sample and a quarter of the nearest neighbour's, the edges repeated).
class VideoRows {
 public:
  VideoRows(const decode::Frame& frame, const YuvGrade& grade)
      : frame_(frame),
        grade_(grade),
        w_(frame.width()),
        ch_(frame.height() / 2),
        terms_{Terms(w_), Terms(w_), Terms(w_)},
        sr_(w_ / 2),
        sg_(w_ / 2),
        sb_(w_ / 2) {
    // The layer shader's conversion: video range (Y − 16)/219 and (C − 128)/224.
    y_offset_ = grade.full_range ? 0.0f : 16.0f;
    y_scale_ = grade.full_range ? 1.0f / 255.0f : 1.0f / 219.0f;
    c_scale_ = grade.full_range ? 1.0f / 255.0f : 1.0f / 224.0f;
    constexpr std::array<float, 12> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    mapped_ = !(grade.rows == kIdentity && grade.opacity == 1.0f);
  }

  // Pixel row y graded, times its opacity.
  void row(int y, Row& out) {
    const int j = y / 2;
    const Terms& own = terms_of(j);
    const Terms& near = terms_of(y % 2 == 0 ? (j > 0 ? j - 1 : 0) : (j + 1 < ch_ ? j + 1 : ch_ - 1));
    const std::uint8_t* luma = frame_.plane(0) + static_cast<std::ptrdiff_t>(y) * frame_.stride(0);
    const Near terms{own.r.data(), own.g.data(), own.b.data(), near.r.data(), near.g.data(), near.b.data()};
    colour_row(luma, terms, w_, grade_, mapped_, y_offset_, y_scale_, out.r.data(), out.g.data(), out.b.data());
  }

 private:
  struct Terms : Row {
    using Row::Row;
    int row = -1;
  };

  const Terms& terms_of(int j) {
    Terms& t = terms_[j % 3];
    if (t.row == j) return t;
    t.row = j;
    const int cw = w_ / 2;
    chroma_terms(frame_.plane(1) + static_cast<std::ptrdiff_t>(j) * frame_.stride(1), cw, c_scale_, grade_.kr,
                 grade_.kb, sr_.data(), sg_.data(), sb_.data());
    spread(sr_.data(), cw, t.r.data());
    spread(sg_.data(), cw, t.g.data());
    spread(sb_.data(), cw, t.b.data());
    return t;
  }

  const decode::Frame& frame_;
  const YuvGrade& grade_;
  int w_;
  int ch_;
  Terms terms_[3];
  std::vector<float> sr_, sg_, sb_;
  float y_offset_ = 16, y_scale_ = 1, c_scale_ = 1;
  bool mapped_ = true;
};

// What a placed picture puts on each pixel of its bounds: the texel
// coordinates of the pixel's centre as the rasteriser interpolates them over
// the quad, read with the linear filter (edges clamped), graded, with its
// alpha times its opacity.
void place(PlacedPicture& p, int canvas_w, int canvas_h) {
  const auto& c = p.corners;
  const images::Rgba& picture = *p.picture;
  const float e1x = c[4] - c[0], e1y = c[5] - c[1];
  const float e2x = c[8] - c[0], e2y = c[9] - c[1];
  const float det = e1x * e2y - e1y * e2x;
  const bool drawn = det != 0 && std::isfinite(det) && picture.width > 0 && picture.height > 0 &&
                     picture.pixels.size() >= static_cast<std::size_t>(picture.width) * picture.height * 4;
  if (!drawn) return;
  const float xs[4] = {c[0], c[4], c[8], c[4] + c[8] - c[0]};
  const float ys[4] = {c[1], c[5], c[9], c[5] + c[9] - c[1]};
  const auto bound = [](float v, int limit) {
    return static_cast<int>(std::clamp(v, 0.0f, static_cast<float>(limit)));
  };
  p.x0 = bound(std::floor(*std::min_element(xs, xs + 4)), canvas_w);
  p.x1 = bound(std::ceil(*std::max_element(xs, xs + 4)), canvas_w);
  p.y0 = bound(std::floor(*std::min_element(ys, ys + 4)), canvas_h);
  p.y1 = bound(std::ceil(*std::max_element(ys, ys + 4)), canvas_h);
  const std::size_t n = static_cast<std::size_t>(p.x1 - p.x0) * static_cast<std::size_t>(p.y1 - p.y0);
  p.r.assign(n, 0);
  p.g.assign(n, 0);
  p.b.assign(n, 0);
  p.keep.assign(n, 65535);
  // (a, b): a pixel centre's place along the top and the left edges.
  const float ax = e2y / det, ay = -e2x / det, bx = -e1y / det, by = e1x / det;
  const float du_a = c[6] - c[2], dv_a = c[7] - c[3], du_b = c[10] - c[2], dv_b = c[11] - c[3];
  const int pw = static_cast<int>(picture.width);
  const int ph = static_cast<int>(picture.height);
  const float fw = static_cast<float>(pw);
  const float fh = static_cast<float>(ph);
  const std::uint8_t* px = picture.pixels.data();
  const auto& m = p.grade.rows;
  constexpr std::array<float, 12> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  const bool mapped = m != kIdentity;
  const auto fixed = [](float v) { return static_cast<std::uint16_t>(static_cast<int>(v * 65535.0f + 0.5f)); };
  constexpr float k = 1.0f / 255.0f;
  std::size_t at = 0;
  for (int y = p.y0; y < p.y1; ++y) {
    const float dy = static_cast<float>(y) + 0.5f - c[1];
    for (int x = p.x0; x < p.x1; ++x, ++at) {
      const float dx = static_cast<float>(x) + 0.5f - c[0];
      const float a = ax * dx + ay * dy;
      const float b = bx * dx + by * dy;
      if (!(a >= 0 && a < 1 && b >= 0 && b < 1)) continue;
      const float s = (c[2] + a * du_a + b * du_b) * fw - 0.5f;
      const float t = (c[3] + a * dv_a + b * dv_b) * fh - 0.5f;
      const float fs = std::floor(s);
      const float ft = std::floor(t);
      const float wx = s - fs;
      const float wy = t - ft;
      const int sx = static_cast<int>(fs);
      const int ty = static_cast<int>(ft);
      const int xa = std::clamp(sx, 0, pw - 1), xb = std::clamp(sx + 1, 0, pw - 1);
      const int ya = std::clamp(ty, 0, ph - 1), yb = std::clamp(ty + 1, 0, ph - 1);
      const std::uint8_t* p00 = px + 4 * (static_cast<std::ptrdiff_t>(ya) * pw + xa);
      const std::uint8_t* p10 = px + 4 * (static_cast<std::ptrdiff_t>(ya) * pw + xb);
      const std::uint8_t* p01 = px + 4 * (static_cast<std::ptrdiff_t>(yb) * pw + xa);
      const std::uint8_t* p11 = px + 4 * (static_cast<std::ptrdiff_t>(yb) * pw + xb);
      float v[4];
      for (int i = 0; i < 4; ++i) {
        const float top = static_cast<float>(p00[i]) + wx * (static_cast<float>(p10[i]) - static_cast<float>(p00[i]));
        const float low = static_cast<float>(p01[i]) + wx * (static_cast<float>(p11[i]) - static_cast<float>(p01[i]));
        v[i] = (top + wy * (low - top)) * k;
      }
      float r = unit(v[0]), g = unit(v[1]), bl = unit(v[2]);
      if (mapped) {
        const float r0 = r, g0 = g, b0 = bl;
        r = unit(m[0] * r0 + m[1] * g0 + m[2] * b0 + m[3]);
        g = unit(m[4] * r0 + m[5] * g0 + m[6] * b0 + m[7]);
        bl = unit(m[8] * r0 + m[9] * g0 + m[10] * b0 + m[11]);
      }
      const float alpha = unit(v[3]) * p.grade.opacity;
      p.r[at] = fixed(r * alpha);
      p.g[at] = fixed(g * alpha);
      p.b[at] = fixed(bl * alpha);
      p.keep[at] = fixed(1 - alpha);
    }
  }
}

// A placed picture's stretch of a row over the colours under it.
PLAYER_WIDE void placed_row(const std::uint16_t* __restrict src_r, const std::uint16_t* __restrict src_g,
                            const std::uint16_t* __restrict src_b, const std::uint16_t* __restrict keep, int n,
                            float* __restrict r, float* __restrict g, float* __restrict b) {
  constexpr float k = 1.0f / 65535.0f;
  for (int x = 0; x < n; ++x) {
    const float left = static_cast<float>(keep[x]) * k;
    r[x] = static_cast<float>(src_r[x]) * k + left * r[x];
    g[x] = static_cast<float>(src_g[x]) * k + left * g[x];
    b[x] = static_cast<float>(src_b[x]) * k + left * b[x];
  }
}

void blend_placed(const PlacedPicture& p, int y, Row& dst) {
  if (y < p.y0 || y >= p.y1 || p.x1 <= p.x0) return;
  const std::size_t at = static_cast<std::size_t>(y - p.y0) * static_cast<std::size_t>(p.x1 - p.x0);
  placed_row(p.r.data() + at, p.g.data() + at, p.b.data() + at, p.keep.data() + at, p.x1 - p.x0,
             dst.r.data() + p.x0, dst.g.data() + p.x0, dst.b.data() + p.x0);
}

}  // namespace

std::shared_ptr<const PlacedPicture> yuv_picture(const strandel::timeline::Layer& layer, images::SharedRgba picture,
                                                 std::uint32_t canvas_width, std::uint32_t canvas_height,
                                                 std::shared_ptr<const PlacedPicture> before) {
  if (!picture || picture->width == 0 || picture->height == 0) return nullptr;
  const auto& m = layer.transform;
  if (!(m.opacity >= 0 && m.opacity <= 1)) return nullptr;
  if (layer.grade.curve || !layer.grade.luts.empty()) return nullptr;
  gpu::LayerTex shape;
  shape.kind = gpu::kKindRgba;
  shape.width = picture->width;
  shape.height = picture->height;
  const float cw = static_cast<float>(canvas_width);
  const float ch = static_cast<float>(canvas_height);
  const auto block = gpu::layer_block(shape, m, layer.grade.params, cw, ch, false);
  const std::uint32_t steps = gpu::layer_variant(block);
  const gpu::Fold fold = gpu::fold_steps(block, steps);
  if ((steps & ~(fold.steps | gpu::step::rgba)) != 0) return nullptr;
  for (const float v : fold.rows) {
    if (!(std::abs(v) <= 1e4f)) return nullptr;
  }
  auto out = std::make_shared<PlacedPicture>();
  if (fold.steps != 0) out->grade.rows = fold.rows;
  out->grade.opacity = static_cast<float>(m.opacity);
  // The quad's corners as the rasteriser places them: clip space back to
  // canvas pixels, y down.
  for (int i = 0; i < 3; ++i) {
    const float* corner = block.data() + 4 * i;
    out->corners[4 * i + 0] = (corner[0] + 1) * 0.5f * cw;
    out->corners[4 * i + 1] = (1 - corner[1]) * 0.5f * ch;
    out->corners[4 * i + 2] = corner[2];
    out->corners[4 * i + 3] = corner[3];
  }
  for (const float v : out->corners) {
    if (!std::isfinite(v)) return nullptr;
  }
  if (before && before->picture == picture && before->corners == out->corners &&
      before->grade.rows == out->grade.rows && before->grade.opacity == out->grade.opacity) {
    return before;
  }
  out->picture = std::move(picture);
  place(*out, static_cast<int>(canvas_width), static_cast<int>(canvas_height));
  return out;
}

void draw_yuv(const YuvScene& scene, AVFrame& out) {
  const int w = out.width;
  const int h = out.height;
  const int cw = w / 2;
  const int ch = h / 2;
  const bool nv12 = out.format == AV_PIX_FMT_NV12;
  const auto* caption = scene.caption.get();
  const bool captioned = caption != nullptr && caption->width == static_cast<std::uint32_t>(w) &&
                         caption->height == static_cast<std::uint32_t>(h) && caption->x1 > caption->x0 &&
                         caption->y1 > caption->y0 &&
                         caption->pixels.size() >= static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  const int cx0 = captioned ? static_cast<int>(std::min<std::uint32_t>(caption->x0, w)) : 0;
  const int cx1 = captioned ? static_cast<int>(std::min<std::uint32_t>(caption->x1, w)) : 0;
  const int cy0 = captioned ? static_cast<int>(std::min<std::uint32_t>(caption->y0, h)) : 0;
  const int cy1 = captioned ? static_cast<int>(std::min<std::uint32_t>(caption->y1, h)) : 0;

  // Each layer drawn row by row; videos of another size than the canvas are
  // left out (the caller gives none).
  struct Drawn {
    std::optional<VideoRows> video;
    const PlacedPicture* placed = nullptr;
    float keep = 0;  // videos: what their opacity leaves of the rows under them
  };
  std::vector<Drawn> drawn;
  drawn.reserve(scene.layers.size());
  for (const auto& layer : scene.layers) {
    Drawn d;
    if (layer.video) {
      if (!layer.video->picture || layer.video->width() != w || layer.video->height() != h) continue;
      d.video.emplace(*layer.video, layer.grade);
      d.keep = 1 - layer.grade.opacity;
    } else if (layer.placed) {
      d.placed = layer.placed.get();
    } else {
      continue;
    }
    drawn.push_back(std::move(d));
  }

  Row rows[2] = {Row(w), Row(w)};
  Row layer_row(w);
  for (int j = 0; j < ch; ++j) {
    for (int k = 0; k < 2; ++k) {
      const int y = 2 * j + k;
      Row& row = rows[k];
      bool empty = true;
      for (auto& d : drawn) {
        if (d.video) {
          if (empty) {
            d.video->row(y, row);
          } else if (d.keep == 0) {
            d.video->row(y, layer_row);
            std::swap(row, layer_row);
          } else {
            d.video->row(y, layer_row);
            over_row(layer_row.r.data(), layer_row.g.data(), layer_row.b.data(), d.keep, w, row.r.data(),
                     row.g.data(), row.b.data());
          }
        } else {
          if (empty) {
            std::fill(row.r.begin(), row.r.end(), 0.0f);
            std::fill(row.g.begin(), row.g.end(), 0.0f);
            std::fill(row.b.begin(), row.b.end(), 0.0f);
          }
          blend_placed(*d.placed, y, row);
        }
        empty = false;
      }
      if (empty) {
        std::fill(row.r.begin(), row.r.end(), 0.0f);
        std::fill(row.g.begin(), row.g.end(), 0.0f);
        std::fill(row.b.begin(), row.b.end(), 0.0f);
      }
      if (captioned && y >= cy0 && y < cy1) {
        blend_row(caption->pixels.data() + static_cast<std::ptrdiff_t>(y) * w * 4, cx0, cx1, row.r.data(),
                  row.g.data(), row.b.data());
      }
      luma_row(row.r.data(), row.g.data(), row.b.data(), w, out.data[0] + static_cast<std::ptrdiff_t>(y) * out.linesize[0]);
    }
    std::uint8_t* u_out = out.data[1] + static_cast<std::ptrdiff_t>(j) * out.linesize[1];
    std::uint8_t* v_out = nv12 ? u_out + 1 : out.data[2] + static_cast<std::ptrdiff_t>(j) * out.linesize[2];
    chroma_row(rows[0], rows[1], cw, nv12 ? 2 : 1, u_out, v_out);
  }
}

}  // namespace player::exporter
