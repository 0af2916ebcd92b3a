#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "gpu/compositor.h"
#include "strandel/color/pixel.h"

// The layer shader's source conversions (YUV to RGB, HDR to SDR) worked out
// on the processor in 32-bit floats, for the oracle the GPU's pictures are
// compared with; the grade itself is strandel's `grade_pixel`. They read the
// same uniform block the shader reads.
namespace player::testing::reference {

using strandel::color::Rgb;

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
  const float L = strandel::color::luma(c);
  const float lw = 1000.0f / 203;
  const float lt = L * (1 + L / (lw * lw)) / (1 + L);
  for (auto& v : c) v = strandel::color::linear_to_srgb(std::clamp(v * lt / std::max(L, 1e-6f), 0.0f, 1.0f));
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
