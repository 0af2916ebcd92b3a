/*
 * Grades one RGB pixel through a fixed sequence of steps, and can fold the leading affine steps
 * into a single 3x4 matrix. grade_pixel runs the steps between two given ends, each working on the
 * colour the one before it left. fold_steps composes the same formulas in double precision and
 * marks the steps it took in; apply evaluates that matrix, so the unmarked steps still have to run
 * after it. The formulas and luma weights stand in both paths, so a change to one must be made in
 * the other or their results drift apart.
 */
#include "strandel/color/pixel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace strandel::color {
namespace {

template <typename F>
void each(Rgb& c, F f) {
  for (auto& v : c) v = f(v);
}

// Both ends are included: first == last runs one step, and first > last runs none. This relies on
// the Step enumerators standing in the order in which grade_pixel runs them.
bool runs(Step step, Step first, Step last) { return first <= step && step <= last; }

// Per-band changes of hue, saturation and lightness, weighted by the
// pixel's hue distance from each band's centre and gated by its saturation.
Rgb hsl_bands(const Rgb& in, const std::array<float, 24>& bands) {
  constexpr float kCentres[8] = {0, 30, 60, 120, 180, 240, 270, 300};
  // The lightness and saturation formulas below assume channels in 0 to 1, while earlier steps
  // such as exposure can push them past it.
  const Rgb x{std::clamp(in[0], 0.0f, 1.0f), std::clamp(in[1], 0.0f, 1.0f), std::clamp(in[2], 0.0f, 1.0f)};
  const float mx = std::max({x[0], x[1], x[2]});
  const float mn = std::min({x[0], x[1], x[2]});
  const float chroma = mx - mn;
  const float L = (mx + mn) / 2;
  float S = 0;
  float H = 0;
  // Below this chroma the pixel counts as grey and keeps H and S at 0. The divisor of S reaches
  // zero only at black and white, where chroma is zero too.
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
    // Red as the largest channel can give a negative angle: (1, 0, 0.5) gives -0.5, then -30, then
    // 330.
    if (H < 0) H += 360;
  }
  float sum_w = 1e-4f, shift = 0, sat_w = 0, lum = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Shortest way round the hue circle: for H = 350 and centre 0, 890 mod 360 is 170, less 180 is
    // -10, so d = 10.
    const float d = std::fabs(gmod(H - kCentres[i] + 540, 360) - 180);
    // Full weight at the centre, 0.5 at 30 degrees, nothing from 60 on, so neighbouring bands
    // overlap.
    const float w = 1 - smooth01(0, 60, d);
    sum_w += w;
    shift += w * (bands[3 * i] / 100) * 30;
    sat_w += w * (1 + bands[3 * i + 1] / 100);
    lum += w * (bands[3 * i + 2] / 100) * 0.5f;
  }
  // Scaling by S keeps greys out of it: at S = 0 the hue, saturation and lightness all come
  // through unchanged.
  const float H2 = gmod(H + S * shift + 360, 360);
  // Moves S towards S times the mean band factor, by S itself: S = 0.5 with factor 2 gives 0.5 +
  // 0.5 * 0.5 = 0.75. S2 has no upper limit, so the result can leave 0 to 1 until the finish step
  // clamps it.
  const float S2 = S + (S * sat_w / sum_w - S) * S;
  const float L2 = std::clamp(L + S * lum, 0.0f, 1.0f);
  const float C = (1 - std::fabs(2 * L2 - 1)) * S2;
  const float X = C * (1 - std::fabs(gmod(H2 / 60, 2) - 1));
  // C is the spread between the largest and smallest channel and X belongs to the middle one; m
  // lifts them so that the two extremes lie evenly around L2.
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

// Shadows, midtones and highlights tinted and lightened, each by its weight
// at the pixel's luma moved by the balance.
Rgb wheels(Rgb c, const GradeParams& p) {
  const float yg = std::clamp(luma(c) + p.balance / 200, 0.0f, 1.0f);
  const float ws = 1 - smooth01(0, 0.5f, yg);
  const float wh = smooth01(0.5f, 1, yg);
  // Shadows end at 0.5, where highlights begin, so the midtones take what is left: at yg = 0.25
  // the weights are 0.5, 0.5 and 0. The max guards against rounding below zero.
  const float wm = std::max(0.0f, 1 - ws - wh);
  const std::array<const std::array<float, 3>*, 3> zones{&p.shadows_wheel, &p.midtones_wheel, &p.highlights_wheel};
  const float weights[3] = {ws, wm, wh};
  Rgb add{};
  float light = 0;
  for (std::size_t w = 0; w < 3; ++w) {
    const auto [angle, strength, lightness] = *zones[w];
    const Rgb tint = hsv(angle / 360, 1, 1);
    // Centring the tint on 0.5 lets it raise some channels and lower others. At strength 100 and
    // full weight, a tint channel of 1 adds 0.6 * 0.5 = 0.3 and one of 0 takes 0.3 away.
    for (std::size_t k = 0; k < 3; ++k) add[k] += (tint[k] - 0.5f) * (strength / 100) * weights[w];
    light += lightness / 100 * weights[w];
  }
  for (std::size_t k = 0; k < 3; ++k) c[k] += 0.6f * add[k] + 0.5f * light;
  return c;
}

// The hue rotation of the SVG and CSS filter effects.
Rgb rotate_hue(const Rgb& o, float hue) {
  // The angle is in radians. The coefficients of each row sum to 1 at every angle, so greys stay
  // as they are; fold_steps repeats the same matrix.
  const float co = std::cos(hue), si = std::sin(hue);
  return {(0.213f + 0.787f * co - 0.213f * si) * o[0] + (0.715f - 0.715f * co - 0.715f * si) * o[1] +
              (0.072f - 0.072f * co + 0.928f * si) * o[2],
          (0.213f - 0.213f * co + 0.143f * si) * o[0] + (0.715f + 0.285f * co + 0.140f * si) * o[1] +
              (0.072f - 0.072f * co - 0.283f * si) * o[2],
          (0.213f - 0.213f * co - 0.787f * si) * o[0] + (0.715f - 0.715f * co + 0.715f * si) * o[1] +
              (0.072f + 0.928f * co + 0.072f * si) * o[2]};
}

}  // namespace

float luma(const Rgb& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

// Smooth ramp from 0 at a to 1 at b, flat at both ends; halfway gives 0.5. a and b must differ,
// since their difference is the divisor.
float smooth01(float a, float b, float x) {
  const float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

// Floored modulo, so a negative x still lands in 0 to y for a positive y: gmod(-30, 360) is 330,
// where std::fmod gives -30.
float gmod(float x, float y) { return x - y * std::floor(x / y); }

float srgb_to_linear(float x) { return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f); }

float linear_to_srgb(float x) { return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1 / 2.4f) - 0.055f; }

// h counts in turns and wraps, since only the fraction of h + k/6 is used. s = 0 gives v in all
// three channels.
Rgb hsv(float h, float s, float v) {
  constexpr float k[3] = {5, 3, 1};
  Rgb out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const float x = h + k[i] / 6;
    const float fr = x - std::floor(x);
    out[i] = v * (1 + (std::clamp(std::fabs(fr * 6 - 3) - 1, 0.0f, 1.0f) - 1) * s);
  }
  return out;
}

// Entries sit at the centres of 256 equal cells. u = 0.5 gives p = 127.5, the mean of entries 127
// and 128; u = 0 gives p = -0.5, where both indices clamp to entry 0.
float curve_at(const CurveTable& curve, float u) {
  const float p = u * 256 - 0.5f;
  const float f = p - std::floor(p);
  const int i0 = std::clamp(static_cast<int>(std::floor(p)), 0, 255);
  const int i1 = std::clamp(static_cast<int>(std::floor(p)) + 1, 0, 255);
  return (curve[i0] + (curve[i1] - curve[i0]) * f) / 255.0f;
}

Rgb lut_at(const Lut3d& lut, const Rgb& c) {
  const int n = static_cast<int>(lut.size);
  // A table too short for its stated size leaves the colour as it is. Starting the product with
  // 3ull keeps it in 64 bits.
  if (n == 0 || lut.data.size() < 3ull * n * n * n) return c;
  int lo[3];
  int hi[3];
  float f[3];
  for (std::size_t k = 0; k < 3; ++k) {
    const float p = c[k] * static_cast<float>(n) - 0.5f;
    f[k] = p - std::floor(p);
    lo[k] = std::clamp(static_cast<int>(std::floor(p)), 0, n - 1);
    hi[k] = std::clamp(static_cast<int>(std::floor(p)) + 1, 0, n - 1);
  }
  const auto at = [&](int r, int g, int b, std::size_t ch) {
    // Red runs fastest and blue slowest, with three channels per entry.
    return lut.data[3 * (static_cast<std::size_t>(r) + static_cast<std::size_t>(n) * (g + static_cast<std::size_t>(n) * b)) +
                    ch];
  };
  const auto mix = [](float a, float b, float t) { return a + (b - a) * t; };
  Rgb out{};
  for (std::size_t ch = 0; ch < 3; ++ch) {
    const float c00 = mix(at(lo[0], lo[1], lo[2], ch), at(hi[0], lo[1], lo[2], ch), f[0]);
    const float c10 = mix(at(lo[0], hi[1], lo[2], ch), at(hi[0], hi[1], lo[2], ch), f[0]);
    const float c01 = mix(at(lo[0], lo[1], hi[2], ch), at(hi[0], lo[1], hi[2], ch), f[0]);
    const float c11 = mix(at(lo[0], hi[1], hi[2], ch), at(hi[0], hi[1], hi[2], ch), f[0]);
    // Trilinear: the eight corners were joined along red above, and are joined here along green,
    // then blue.
    out[ch] = mix(mix(c00, c10, f[1]), mix(c01, c11, f[1]), f[2]);
  }
  return out;
}

Rgb grade_pixel(Rgb c, const GradeParams& p, const Tables& tables, std::array<float, 2> canvas, Step first,
                Step last) {
  const auto on = [&](Step step) { return runs(step, first, last); };
  if (on(Step::balance)) {
    constexpr float k = kWhiteBalanceGain;
    c[0] *= 1 + k * p.temperature;
    c[1] *= 1 - k * p.tint;
    c[2] *= 1 - k * p.temperature;
  }
  if (on(Step::exposure)) {
    const float e = std::exp2(p.exposure);
    each(c, [&](float v) { return v * e; });
  }
  if (on(Step::brightness)) each(c, [&](float v) { return v * p.brightness; });
  // Pivots on 0.5: a contrast of 0.5 takes 0.7 to 0.8.
  if (on(Step::contrast)) each(c, [&](float v) { return 0.5f + (v - 0.5f) * (1 + p.contrast); });
  if (on(Step::highlights)) {
    // One factor for the three channels keeps their ratios. Luma 0.75 has weight 0.5, so
    // highlights = 1 multiplies by 1.35.
    const float k = 1 + p.highlights * smooth01(0.5f, 1, luma(c)) * 0.7f;
    each(c, [&](float v) { return v * k; });
  }
  if (on(Step::shadows)) {
    const float k = 1 + p.shadows * (1 - smooth01(0, 0.5f, luma(c))) * 0.7f;
    each(c, [&](float v) { return v * k; });
  }
  if (on(Step::saturate)) {
    const float y = luma(c);
    each(c, [&](float v) { return y + (v - y) * p.saturate; });
  }
  if (on(Step::vibrance)) {
    const float y = luma(c);
    const float chroma = std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
    const float k = 1 + p.vibrance * (1 - smooth01(0, 1, chroma));
    each(c, [&](float v) { return y + (v - y) * k; });
  }
  if (on(Step::curve) && tables.curve) {
    each(c, [&](float v) { return curve_at(*tables.curve, std::clamp(v, 0.0f, 1.0f)); });
  }
  if (on(Step::bands)) {
    // Skipping neutral bands matters, as hsl_bands clamps its input and would cut values above 1
    // even with nothing set.
    float sum = 0;
    for (float v : p.hsl) sum += std::fabs(v);
    if (sum > 0) c = hsl_bands(c, p.hsl);
  }
  if (on(Step::wheels)) {
    float sum = 0;
    for (const auto* w : {&p.shadows_wheel, &p.midtones_wheel, &p.highlights_wheel})
      sum += std::fabs((*w)[1]) + std::fabs((*w)[2]);
    if (sum > 0) c = wheels(c, p);
  }
  if (on(Step::hue) && std::fabs(p.hue) >= 1e-5f) c = rotate_hue(c, p.hue);
  if (on(Step::vignette) && p.vignette > 0) {
    // The distance is in canvas fractions, so a corner lies at about 0.71, inside the ramp that
    // ends at 0.95.
    const float d = std::hypot(canvas[0] - 0.5f, canvas[1] - 0.5f);
    const float k = 1 - p.vignette * smooth01(0.30f, 0.95f, d) * 0.85f;
    each(c, [&](float v) { return v * k; });
  }
  if (on(Step::finish)) {
    // The lookup needs input in 0 to 1, and table entries may themselves lie outside it, hence a
    // clamp on either side.
    each(c, [](float v) { return std::clamp(v, 0.0f, 1.0f); });
    if (tables.lut) {
      c = lut_at(*tables.lut, c);
      each(c, [](float v) { return std::clamp(v, 0.0f, 1.0f); });
    }
  }
  return c;
}

Fold fold_steps(const GradeParams& p, Steps running) {
  using Matrix = std::array<std::array<double, 4>, 3>;  // rows of M, o in the fourth column
  Matrix m{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
  Fold fold;
  const auto scale = [&](double r, double g, double bl, double offset, Step step) {
    const double s[3] = {r, g, bl};
    for (int i = 0; i < 3; ++i) {
      // The offset column is scaled along with the rest, because the new step acts on the output
      // of those already folded.
      for (auto& v : m[i]) v *= s[i];
      m[i][3] += offset;
    }
    fold.steps |= bit(step);
  };
  const auto mix = [&](const double (&a)[3][3], Step step) {
    Matrix next{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) next[i][j] = a[i][0] * m[0][j] + a[i][1] * m[1][j] + a[i][2] * m[2][j];
    m = next;
    fold.steps |= bit(step);
    fold.mixes = true;
  };
  const auto on = [&](Step step) { return (running & bit(step)) != 0; };
  if (on(Step::balance)) {
    const double k = kWhiteBalanceGain;
    scale(1 + k * p.temperature, 1 - k * p.tint, 1 - k * p.temperature, 0, Step::balance);
  }
  if (on(Step::exposure)) {
    const double e = std::exp2(static_cast<double>(p.exposure));
    scale(e, e, e, 0, Step::exposure);
  }
  if (on(Step::brightness)) scale(p.brightness, p.brightness, p.brightness, 0, Step::brightness);
  if (on(Step::contrast)) {
    const double k = 1 + static_cast<double>(p.contrast);
    // 0.5 + (v - 0.5) * k rewritten as k * v + (0.5 - 0.5 * k); k = 1.5 gives an offset of -0.25.
    scale(k, k, k, 0.5 - 0.5 * k, Step::contrast);
  }
  // These two scale by a factor that depends on the pixel's luma, which no matrix can hold. Once
  // one runs, later steps must stay out of the fold as well, or they would be applied ahead of it.
  bool affine = !on(Step::highlights) && !on(Step::shadows);
  if (affine && on(Step::saturate)) {
    const double s = p.saturate;
    const double w[3] = {0.2126, 0.7152, 0.0722};
    double a[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) a[i][j] = (i == j ? s : 0) + (1 - s) * w[j];
    mix(a, Step::saturate);
  }
  affine = affine && !on(Step::vibrance) && !on(Step::curve) && !on(Step::bands) && !on(Step::wheels);
  if (affine && on(Step::hue)) {
    const double co = std::cos(static_cast<double>(p.hue));
    const double si = std::sin(static_cast<double>(p.hue));
    const double a[3][3] = {
        {0.213 + 0.787 * co - 0.213 * si, 0.715 - 0.715 * co - 0.715 * si, 0.072 - 0.072 * co + 0.928 * si},
        {0.213 - 0.213 * co + 0.143 * si, 0.715 + 0.285 * co + 0.140 * si, 0.072 - 0.072 * co - 0.283 * si},
        {0.213 - 0.213 * co - 0.787 * si, 0.715 - 0.715 * co + 0.715 * si, 0.072 + 0.928 * co + 0.072 * si}};
    mix(a, Step::hue);
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) {
      // Tested after narrowing, since 2^200 is finite as a double but not as a float.
      fold.rows[4 * i + j] = static_cast<float>(m[i][j]);
      // A value the map cannot carry is left to the steps themselves.
      if (!std::isfinite(fold.rows[4 * i + j])) return {};
    }
  return fold;
}

Rgb apply(const Fold& fold, const Rgb& c) {
  const auto& r = fold.rows;
  Rgb out;
  for (std::size_t i = 0; i < 3; ++i) out[i] = r[4 * i] * c[0] + r[4 * i + 1] * c[1] + r[4 * i + 2] * c[2] + r[4 * i + 3];
  return out;
}

}  // namespace strandel::color
