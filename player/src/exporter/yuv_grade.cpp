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

PLAYER_WIDE void grade_row(const std::uint8_t* __restrict luma, Near c, int w, const YuvGrade& grade, float y_offset,
                           float y_scale, float* __restrict r, float* __restrict g, float* __restrict b) {
  const float* __restrict own_r = c.own_r;
  const float* __restrict own_g = c.own_g;
  const float* __restrict own_b = c.own_b;
  const float* __restrict near_r = c.near_r;
  const float* __restrict near_g = c.near_g;
  const float* __restrict near_b = c.near_b;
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

// grade_row for the identity map at full opacity: the same values without
// the map's sums (1·x + 0·y + 0·z + 0 is x, and x is already clamped).
PLAYER_WIDE void plain_row(const std::uint8_t* __restrict luma, Near c, int w, float y_offset, float y_scale,
                           float* __restrict r, float* __restrict g, float* __restrict b) {
  const float* __restrict own_r = c.own_r;
  const float* __restrict own_g = c.own_g;
  const float* __restrict own_b = c.own_b;
  const float* __restrict near_r = c.near_r;
  const float* __restrict near_g = c.near_g;
  const float* __restrict near_b = c.near_b;
  for (int x = 0; x < w; ++x) {
    const float y = (static_cast<float>(luma[x]) - y_offset) * y_scale;
    r[x] = unit(y + (0.75f * own_r[x] + 0.25f * near_r[x]));
    g[x] = unit(y + (0.75f * own_g[x] + 0.25f * near_g[x]));
    b[x] = unit(y + (0.75f * own_b[x] + 0.25f * near_b[x]));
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

}  // namespace

void draw_yuv(const decode::Frame& frame, const YuvGrade& grade, const strandel::text::Overlay* caption,
              AVFrame& out) {
  const int w = frame.width();
  const int h = frame.height();
  const int cw = w / 2;
  const bool nv12 = out.format == AV_PIX_FMT_NV12;
  // The layer shader's conversion: video range (Y − 16)/219 and (C − 128)/224.
  const float y_offset = grade.full_range ? 0.0f : 16.0f;
  const float y_scale = grade.full_range ? 1.0f / 255.0f : 1.0f / 219.0f;
  const float c_scale = grade.full_range ? 1.0f / 255.0f : 1.0f / 224.0f;
  const float kr = grade.kr;
  const float kb = grade.kb;
  const bool captioned = caption != nullptr && caption->width == static_cast<std::uint32_t>(w) &&
                         caption->height == static_cast<std::uint32_t>(h) && caption->x1 > caption->x0 &&
                         caption->y1 > caption->y0 &&
                         caption->pixels.size() >= static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  const int cx0 = captioned ? static_cast<int>(std::min<std::uint32_t>(caption->x0, w)) : 0;
  const int cx1 = captioned ? static_cast<int>(std::min<std::uint32_t>(caption->x1, w)) : 0;
  const int cy0 = captioned ? static_cast<int>(std::min<std::uint32_t>(caption->y0, h)) : 0;
  const int cy1 = captioned ? static_cast<int>(std::min<std::uint32_t>(caption->y1, h)) : 0;

  // The chroma terms of each chroma row, spread over the pixels of a row as
  // the GPU's filtered read spreads them: each pixel three quarters of its
  // own block's sample and a quarter of the nearest neighbour's, the edges
  // repeated. Kept for the three rows a pair of pixel rows reads.
  const int ch = h / 2;
  struct Terms : Row {
    using Row::Row;
    int row = -1;
  };
  Terms terms[3] = {Terms(w), Terms(w), Terms(w)};
  std::vector<float> sr(cw), sg(cw), sb(cw);
  const auto terms_of = [&](int j) -> const Terms& {
    Terms& t = terms[j % 3];
    if (t.row == j) return t;
    t.row = j;
    chroma_terms(frame.plane(1) + static_cast<std::ptrdiff_t>(j) * frame.stride(1), cw, c_scale, kr, kb, sr.data(),
                 sg.data(), sb.data());
    spread(sr.data(), cw, t.r.data());
    spread(sg.data(), cw, t.g.data());
    spread(sb.data(), cw, t.b.data());
    return t;
  };

  constexpr std::array<float, 12> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  const bool plain = grade.rows == kIdentity && grade.opacity == 1.0f;
  Row rows[2] = {Row(w), Row(w)};
  for (int j = 0; j < ch; ++j) {
    for (int k = 0; k < 2; ++k) {
      const int y = 2 * j + k;
      const Terms& own = terms_of(j);
      const Terms& near = terms_of(k == 0 ? (j > 0 ? j - 1 : 0) : (j + 1 < ch ? j + 1 : ch - 1));
      Row& row = rows[k];
      const std::uint8_t* luma = frame.plane(0) + static_cast<std::ptrdiff_t>(y) * frame.stride(0);
      const Near near_terms{own.r.data(), own.g.data(), own.b.data(), near.r.data(), near.g.data(), near.b.data()};
      if (plain) {
        plain_row(luma, near_terms, w, y_offset, y_scale, row.r.data(), row.g.data(), row.b.data());
      } else {
        grade_row(luma, near_terms, w, grade, y_offset, y_scale, row.r.data(), row.g.data(), row.b.data());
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
