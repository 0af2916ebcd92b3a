#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "gpu/compositor.h"

// The layer shader worked out on the processor in 32-bit floats: the
// oracle the GPU's pictures are compared with. It reads the same uniform
// block the shader reads.
namespace player::testing::reference {

using Rgb = std::array<float, 3>;

inline float luma(const Rgb& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }
inline float smooth01(float a, float b, float x) {
  const float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}
inline float gmod(float x, float y) { return x - y * std::floor(x / y); }
inline float to_linear(float x) { return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f); }
inline float to_srgb(float x) { return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1 / 2.4f) - 0.055f; }

// Linear filtering of a 256-entry curve at u in 0..1.
inline float curve_at(const strandel::color::CurveTable& curve, float u) {
  const float p = u * 256 - 0.5f;
  const float f = p - std::floor(p);
  const int i0 = std::clamp(static_cast<int>(std::floor(p)), 0, 255);
  const int i1 = std::clamp(static_cast<int>(std::floor(p)) + 1, 0, 255);
  return (curve[i0] + (curve[i1] - curve[i0]) * f) / 255.0f;
}

// Trilinear filtering of RGBA8 LUT bytes of edge n.
inline Rgb lut_at(const std::vector<std::uint8_t>& bytes, std::uint32_t n, const Rgb& c) {
  int lo[3];
  int hi[3];
  float f[3];
  for (int k = 0; k < 3; ++k) {
    const float p = c[k] * static_cast<float>(n) - 0.5f;
    f[k] = p - std::floor(p);
    lo[k] = std::clamp(static_cast<int>(std::floor(p)), 0, static_cast<int>(n) - 1);
    hi[k] = std::clamp(static_cast<int>(std::floor(p)) + 1, 0, static_cast<int>(n) - 1);
  }
  Rgb out{};
  for (int ch = 0; ch < 3; ++ch) {
    const auto v = [&](int r, int g, int b) {
      return bytes[(static_cast<std::size_t>(r) + n * (g + static_cast<std::size_t>(n) * b)) * 4 + ch] / 255.0f;
    };
    const auto mix = [](float a, float b, float t) { return a + (b - a) * t; };
    const float c00 = mix(v(lo[0], lo[1], lo[2]), v(hi[0], lo[1], lo[2]), f[0]);
    const float c10 = mix(v(lo[0], hi[1], lo[2]), v(hi[0], hi[1], lo[2]), f[0]);
    const float c01 = mix(v(lo[0], lo[1], hi[2]), v(hi[0], lo[1], hi[2]), f[0]);
    const float c11 = mix(v(lo[0], hi[1], hi[2]), v(hi[0], hi[1], hi[2]), f[0]);
    out[ch] = mix(mix(c00, c10, f[1]), mix(c01, c11, f[1]), f[2]);
  }
  return out;
}

inline Rgb hsv(float h, float s, float v) {
  const float k[3] = {5, 3, 1};
  Rgb out{};
  for (int i = 0; i < 3; ++i) {
    const float x = h + k[i] / 6;
    const float fr = x - std::floor(x);
    out[i] = v * (1 + (std::clamp(std::fabs(fr * 6 - 3) - 1, 0.0f, 1.0f) - 1) * s);
  }
  return out;
}

inline Rgb hsl_bands(const Rgb& in, const gpu::LayerBlock& b) {
  const float centres[8] = {0, 30, 60, 120, 180, 240, 270, 300};
  Rgb x{std::clamp(in[0], 0.0f, 1.0f), std::clamp(in[1], 0.0f, 1.0f), std::clamp(in[2], 0.0f, 1.0f)};
  const float mx = std::max({x[0], x[1], x[2]});
  const float mn = std::min({x[0], x[1], x[2]});
  const float chroma = mx - mn;
  const float L = (mx + mn) / 2;
  float S = 0;
  float H = 0;
  if (chroma >= 1e-6f) {
    S = chroma / (1 - std::fabs(2 * L - 1));
    if (mx == x[0]) {
      H = (x[1] - x[2]) / chroma;
    } else if (mx == x[1]) {
      H = (x[2] - x[0]) / chroma + 2;
    } else {
      H = (x[0] - x[1]) / chroma + 4;
    }
    H *= 60;
    if (H < 0) H += 360;
  }
  float sum_w = 1e-4f, shift = 0, sat_w = 0, lum = 0;
  for (int i = 0; i < 8; ++i) {
    const float d = std::fabs(gmod(H - centres[i] + 540, 360) - 180);
    const float w = 1 - smooth01(0, 60, d);
    sum_w += w;
    shift += w * (b[56 + 4 * i] / 100) * 30;
    sat_w += w * (1 + b[57 + 4 * i] / 100);
    lum += w * (b[58 + 4 * i] / 100) * 0.5f;
  }
  const float H2 = gmod(H + S * shift + 360, 360);
  const float S2 = S + (S * sat_w / sum_w - S) * S;
  const float L2 = std::clamp(L + S * lum, 0.0f, 1.0f);
  const float C = (1 - std::fabs(2 * L2 - 1)) * S2;
  const float X = C * (1 - std::fabs(gmod(H2 / 60, 2) - 1));
  const float m = L2 - C / 2;
  Rgb rgb;
  if (H2 < 60) {
    rgb = {C, X, 0};
  } else if (H2 < 120) {
    rgb = {X, C, 0};
  } else if (H2 < 180) {
    rgb = {0, C, X};
  } else if (H2 < 240) {
    rgb = {0, X, C};
  } else if (H2 < 300) {
    rgb = {X, 0, C};
  } else {
    rgb = {C, 0, X};
  }
  return {rgb[0] + m, rgb[1] + m, rgb[2] + m};
}

struct Tables {
  const strandel::color::CurveTable* curve = nullptr;
  const std::vector<std::uint8_t>* lut = nullptr;
  std::uint32_t lut_size = 0;
};

// The fourteen grading steps on a gamma-encoded colour at canvas coordinate (cu, cv).
inline Rgb grade(Rgb c, float cu, float cv, const gpu::LayerBlock& b, const Tables& tables = {}) {
  const auto each = [&c](auto f) {
    for (auto& v : c) v = f(v);
  };
  const float temperature = b[40], tint = b[41], exposure = b[42], brightness = b[43];
  const float contrast = b[44], saturate = b[45], vibrance = b[46], hue = b[47];
  const float highlights = b[48], shadows = b[49], vignette = b[50];
  c[0] *= 1 + 0.30f * temperature;
  c[1] *= 1 - 0.30f * tint;
  c[2] *= 1 - 0.30f * temperature;
  const float e = std::exp2(exposure);
  each([&](float v) { return v * e * brightness; });
  each([&](float v) { return 0.5f + (v - 0.5f) * (1 + contrast); });
  const float hl = 1 + highlights * smooth01(0.5f, 1, luma(c)) * 0.7f;
  each([&](float v) { return v * hl; });
  const float sh = 1 + shadows * (1 - smooth01(0, 0.5f, luma(c))) * 0.7f;
  each([&](float v) { return v * sh; });
  float y = luma(c);
  each([&](float v) { return y + (v - y) * saturate; });
  y = luma(c);
  const float chroma = std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
  const float vib = 1 + vibrance * (1 - smooth01(0, 1, chroma));
  each([&](float v) { return y + (v - y) * vib; });
  if (b[51] > 0.5f && tables.curve) each([&](float v) { return curve_at(*tables.curve, std::clamp(v, 0.0f, 1.0f)); });
  float bands = 0;
  for (int i = 0; i < 8; ++i) bands += std::fabs(b[56 + 4 * i]) + std::fabs(b[57 + 4 * i]) + std::fabs(b[58 + 4 * i]);
  if (bands > 0) c = hsl_bands(c, b);
  float wheels = 0;
  for (int i = 0; i < 3; ++i) wheels += std::fabs(b[89 + 4 * i]) + std::fabs(b[90 + 4 * i]);
  if (wheels > 0) {
    const float yg = std::clamp(luma(c) + b[53] / 200, 0.0f, 1.0f);
    const float ws = 1 - smooth01(0, 0.5f, yg);
    const float wh = smooth01(0.5f, 1, yg);
    const float wm = std::max(0.0f, 1 - ws - wh);
    const float weights[3] = {ws, wm, wh};
    Rgb add{};
    float light = 0;
    for (int w = 0; w < 3; ++w) {
      const Rgb tint_rgb = hsv(b[88 + 4 * w] / 360, 1, 1);
      for (int k = 0; k < 3; ++k) add[k] += (tint_rgb[k] - 0.5f) * (b[89 + 4 * w] / 100) * weights[w];
      light += b[90 + 4 * w] / 100 * weights[w];
    }
    for (int k = 0; k < 3; ++k) c[k] += 0.6f * add[k] + 0.5f * light;
  }
  if (std::fabs(hue) >= 1e-5f) {
    const float co = std::cos(hue), si = std::sin(hue);
    const Rgb o = c;
    c[0] = (0.213f + 0.787f * co - 0.213f * si) * o[0] + (0.715f - 0.715f * co - 0.715f * si) * o[1] +
           (0.072f - 0.072f * co + 0.928f * si) * o[2];
    c[1] = (0.213f - 0.213f * co + 0.143f * si) * o[0] + (0.715f + 0.285f * co + 0.140f * si) * o[1] +
           (0.072f - 0.072f * co - 0.283f * si) * o[2];
    c[2] = (0.213f - 0.213f * co - 0.787f * si) * o[0] + (0.715f - 0.715f * co + 0.715f * si) * o[1] +
           (0.072f + 0.928f * co + 0.072f * si) * o[2];
  }
  if (vignette > 0) {
    const float d = std::hypot(cu - 0.5f, cv - 0.5f);
    const float t = std::clamp((d - 0.30f) / (0.95f - 0.30f), 0.0f, 1.0f);
    const float k = 1 - vignette * (t * t * (3 - 2 * t)) * 0.85f;
    each([&](float v) { return v * k; });
  }
  each([](float v) { return std::clamp(v, 0.0f, 1.0f); });
  if (b[52] > 0.5f && tables.lut) {
    c = lut_at(*tables.lut, tables.lut_size, c);
    each([](float v) { return std::clamp(v, 0.0f, 1.0f); });
  }
  return c;
}

// BT.2020 non-linear RGB of a PQ (transfer 1) or HLG (2) source to SDR.
inline Rgb hdr_to_sdr(Rgb e, int transfer) {
  Rgb nits{};
  if (transfer < 2) {
    const float m1 = 0.1593017578125f, m2 = 78.84375f, c1 = 0.8359375f, c2 = 18.8515625f, c3 = 18.6875f;
    for (int k = 0; k < 3; ++k) {
      const float p = std::pow(std::max(e[k], 0.0f), 1 / m2);
      nits[k] = 10000 * std::pow(std::max(p - c1, 0.0f) / (c2 - c3 * p), 1 / m1);
    }
  } else {
    Rgb scene{};
    for (int k = 0; k < 3; ++k) {
      const float x = std::clamp(e[k], 0.0f, 1.0f);
      scene[k] = x <= 0.5f ? x * x / 3 : (std::exp((x - 0.55991073f) / 0.17883277f) + 0.28466892f) / 12;
    }
    const float ys = 0.2627f * scene[0] + 0.6780f * scene[1] + 0.0593f * scene[2];
    for (int k = 0; k < 3; ++k) nits[k] = 1000 * std::pow(std::max(ys, 1e-6f), 0.2f) * scene[k];
  }
  Rgb l{nits[0] / 203, nits[1] / 203, nits[2] / 203};
  Rgb c{std::max(0.0f, 1.6605f * l[0] - 0.5876f * l[1] - 0.0728f * l[2]),
        std::max(0.0f, -0.1246f * l[0] + 1.1329f * l[1] - 0.0083f * l[2]),
        std::max(0.0f, -0.0182f * l[0] - 0.1006f * l[1] + 1.1187f * l[2])};
  const float L = luma(c);
  const float lw = 1000.0f / 203;
  const float lt = L * (1 + L / (lw * lw)) / (1 + L);
  for (auto& v : c) v = to_srgb(std::clamp(v * lt / std::max(L, 1e-6f), 0.0f, 1.0f));
  return c;
}

// Y, U, V in 0..1 as sampled to RGB, with the block's matrix, range and transfer.
inline Rgb yuv_to_rgb(float Y, float U, float V, const gpu::LayerBlock& b) {
  if (b[38] > 0.5f) {
    U -= 128 / 255.0f;
    V -= 128 / 255.0f;
  } else {
    Y = (Y - 16 / 255.0f) * 255 / 219.0f;
    U = (U - 128 / 255.0f) * 255 / 224.0f;
    V = (V - 128 / 255.0f) * 255 / 224.0f;
  }
  const float kr = b[36], kb = b[37];
  const float R = Y + 2 * (1 - kr) * V;
  const float B = Y + 2 * (1 - kb) * U;
  const float G = (Y - kr * R - kb * B) / (1 - kr - kb);
  Rgb c{R, G, B};
  if (b[39] > 0.5f) c = hdr_to_sdr(c, static_cast<int>(b[39] + 0.5f));
  for (auto& v : c) v = std::clamp(v, 0.0f, 1.0f);
  return c;
}

// Bilinear sampling, clamped to the edge, of channel `ch` of a plane of
// `channels` values a texel, at texture coordinate (u, v).
inline float bilinear(const std::vector<float>& plane, int w, int h, int channels, int ch, float u, float v) {
  const float px = u * w - 0.5f, py = v * h - 0.5f;
  const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
  const float fx = px - x0, fy = py - y0;
  const auto at = [&](int x, int y) {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return plane[(static_cast<std::size_t>(y) * w + x) * channels + ch];
  };
  const float top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * fx;
  const float bottom = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * fx;
  return top + (bottom - top) * fy;
}

inline std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::floor(v * 255 + 0.5f), 0.0f, 255.0f));
}

}  // namespace player::testing::reference
