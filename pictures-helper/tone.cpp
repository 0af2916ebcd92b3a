#include "tone.h"
#include "stack_fields.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace pictures_helper {
namespace {

using nlohmann::json;

// One unit of temperature scales red up and blue down by this share, one unit
// of tint green down: the video grade's factor, kept here as the helper's own
// because this program links nothing of the engine, and applied to linear
// light where the video grade scales the encoded values.
constexpr float kWhiteBalanceGain = 0.30f;

float luma(const Rgb& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

float smooth01(float a, float b, float x) {
  const float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

float wrap(float x, float y) { return x - y * std::floor(x / y); }

float srgb_to_linear(float x) { return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f); }
float linear_to_srgb(float x) { return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1 / 2.4f) - 0.055f; }

// The tone curve through the stack's points: monotone cubic pieces whose
// tangents are limited so that no piece overshoots its ends, level before the
// first point and after the last (as a curve editor draws it), sampled finely
// enough that 16-bit pictures keep their steps.
std::array<float, 1025> curve_table(const std::vector<std::pair<double, double>>& pts) {
  const std::size_t n = pts.size();
  std::vector<double> slope(n - 1), tangent(n);
  // The app lets only rising x through; a repeated one still gets a finite slope.
  auto width = [&](std::size_t i) { return std::max(pts[i + 1].first - pts[i].first, 1e-9); };
  for (std::size_t i = 0; i + 1 < n; ++i) slope[i] = (pts[i + 1].second - pts[i].second) / width(i);
  tangent[0] = slope[0];
  tangent[n - 1] = slope[n - 2];
  for (std::size_t i = 1; i + 1 < n; ++i)
    tangent[i] = slope[i - 1] * slope[i] <= 0 ? 0.0 : (slope[i - 1] + slope[i]) / 2;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (slope[i] == 0) {
      tangent[i] = tangent[i + 1] = 0;
      continue;
    }
    const double a = tangent[i] / slope[i], b = tangent[i + 1] / slope[i];
    if (const double s = a * a + b * b; s > 9) {
      tangent[i] = 3 / std::sqrt(s) * a * slope[i];
      tangent[i + 1] = 3 / std::sqrt(s) * b * slope[i];
    }
  }
  std::array<float, 1025> table{};
  std::size_t seg = 0;
  for (std::size_t k = 0; k < table.size(); ++k) {
    const double x = std::clamp(static_cast<double>(k) / 1024, pts.front().first, pts.back().first);
    while (seg + 2 < n && x > pts[seg + 1].first) ++seg;
    const auto [x0, y0] = pts[seg];
    const double y1 = pts[seg + 1].second;
    const double h = width(seg), t = (x - x0) / h, t2 = t * t, t3 = t2 * t;
    const double value = y0 * (2 * t3 - 3 * t2 + 1) + h * tangent[seg] * (t3 - 2 * t2 + t) + y1 * (3 * t2 - 2 * t3) +
                         h * tangent[seg + 1] * (t3 - t2);
    table[k] = static_cast<float>(std::clamp(value, 0.0, 1.0));
  }
  return table;
}

float curve_at(const std::array<float, 1025>& table, float v) {
  const float p = (v > 0 ? std::min(v, 1.0f) : 0.0f) * 1024;  // NaN as 0
  const int i = std::min(static_cast<int>(p), 1023);
  return table[i] + (table[i + 1] - table[i]) * (p - static_cast<float>(i));
}

// The tones above mid-grey, t 0 (mid-grey) .. 1 (white), and beyond white
// along the slope at white. Pulled down, the top bends over gently: white
// comes down by up to 15 % and the slope there stays at 0.4 or more, so
// clouds keep their detail. Lifted, the upper mid-tones rise and white stays.
float highlights_tone(float y, float amount) {
  const float t = 2 * (y - 0.5f);
  if (!(t > 0) || amount == 0) return y;
  float f;
  if (amount < 0) {
    const float a = 0.3f * -amount;
    f = t <= 1 ? t - a * t * t : (1 - a) + (1 - 2 * a) * (t - 1);
  } else {
    const float b = 0.75f * amount;
    f = t <= 1 ? t + b * t * t * (1 - t) : 1 + (1 - b) * (t - 1);
  }
  return 0.5f + 0.5f * f;
}

// The tones below mid-grey, t 0 (black) .. 1 (mid-grey): lifted or pressed
// down most in the deep shadows, black staying black, with a slope of 0.3
// or more everywhere.
float shadows_tone(float y, float amount) {
  const float k = amount * (amount > 0 ? 1.2f : 0.7f);
  if (y >= 0.5f || amount == 0) return y;
  if (y <= 0) return y * (1 + k);
  const float t = 2 * y;
  return 0.5f * (t + k * t * (1 - t) * (1 - t));
}

// Scales the pixel so that its luma follows `tone`: its colour is kept.
template <typename Tone>
Rgb luma_gain(const Rgb& c, float amount, Tone tone, float slope_at_black) {
  const float y = luma(c);
  const float gain = y > 1e-6f ? tone(y, amount) / y : slope_at_black;
  return {c[0] * gain, c[1] * gain, c[2] * gain};
}

// Per-band changes of hue, saturation and lightness, weighted by the pixel's
// hue distance from each band's centre. The hue turn and the saturation
// follow the pixel's saturation; the lightness follows its chroma and scales
// (towards black, or towards white), so a band's colours keep their order
// from dark to light and dark colours are not made bright.
Rgb hsl_bands(const Rgb& in, const std::array<float, 24>& bands) {
  constexpr float kCentres[8] = {0, 30, 60, 120, 180, 240, 270, 300};
  const Rgb x{std::clamp(in[0], 0.0f, 1.0f), std::clamp(in[1], 0.0f, 1.0f), std::clamp(in[2], 0.0f, 1.0f)};
  const float mx = std::max({x[0], x[1], x[2]});
  const float mn = std::min({x[0], x[1], x[2]});
  const float chroma = mx - mn;
  if (chroma < 1e-6f) return in;
  const float L = (mx + mn) / 2;
  const float S = chroma / (1 - std::fabs(2 * L - 1));
  float H = mx == x[0] ? (x[1] - x[2]) / chroma : mx == x[1] ? (x[2] - x[0]) / chroma + 2 : (x[0] - x[1]) / chroma + 4;
  H = wrap(H * 60, 360);
  float sum_w = 1e-4f, shift = 0, sat_w = 0, lum = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const float d = std::fabs(wrap(H - kCentres[i] + 540, 360) - 180);
    const float w = 1 - smooth01(0, 60, d);
    sum_w += w;
    shift += w * bands[3 * i] * 30;
    sat_w += w * (1 + bands[3 * i + 1]);
    lum += w * bands[3 * i + 2];
  }
  lum = std::clamp(lum, -1.0f, 1.0f);
  const float H2 = wrap(H + S * shift, 360);
  const float S2 = std::clamp(S + (S * sat_w / sum_w - S) * S, 0.0f, 1.0f);
  const float L2 = lum > 0 ? L + (1 - L) * 0.5f * lum * chroma : L * (1 + 0.5f * lum * chroma);
  const float C = (1 - std::fabs(2 * L2 - 1)) * S2;
  const float X = C * (1 - std::fabs(wrap(H2 / 60, 2) - 1));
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

// Shadows, midtones and highlights tinted towards their wheel's hue (on the
// same circle as the bands) and lightened, each by its weight at the pixel's
// luma moved by the balance.
Rgb wheels(Rgb c, const ToneLaw& law) {
  const float yg = std::clamp(luma(c) + law.balance / 2, 0.0f, 1.0f);
  const float ws = 1 - smooth01(0, 0.5f, yg);
  const float wh = smooth01(0.5f, 1, yg);
  const float weights[3] = {ws, std::max(0.0f, 1 - ws - wh), wh};
  Rgb add{};
  float light = 0;
  for (std::size_t z = 0; z < 3; ++z) {
    const auto [hue, strength, lightness] = law.wheel_values[z];
    const Rgb tint = hue_colour(hue);
    for (std::size_t k = 0; k < 3; ++k) add[k] += (tint[k] - 0.5f) * strength * weights[z];
    // In proportion to the setting, and at its end still short of where a
    // lighter tone would come out darker (the weights change three times as
    // fast as luma).
    light += 0.6f * lightness * weights[z];
  }
  for (std::size_t k = 0; k < 3; ++k) c[k] += 0.6f * add[k] + 0.5f * light;
  return c;
}

}  // namespace

Rgb hue_colour(float degrees) {
  const float h = wrap(degrees, 360) / 60;
  Rgb out{};
  constexpr float k[3] = {0, 4, 2};  // red, green and blue sit at 0, 120 and 240
  for (std::size_t i = 0; i < 3; ++i) out[i] = std::clamp(std::fabs(wrap(h + k[i], 6) - 3) - 1, 0.0f, 1.0f);
  return out;
}

bool ToneLaw::neutral() const {
  return exposure == 0 && temperature == 0 && tint == 0 && contrast == 0 && highlights == 0 && shadows == 0 &&
         saturation == 0 && vibrance == 0 && !curve && !bands && !wheels;
}

ToneLaw tone_law(const json& stack) {
  ToneLaw law;
  const json& basic = section(stack, "basic");
  law.exposure = static_cast<float>(number(basic, "exposure"));
  law.temperature = static_cast<float>(number(basic, "temp") / 100);
  law.tint = static_cast<float>(number(basic, "tint") / 100);
  law.contrast = static_cast<float>(number(basic, "contrast") / 100);
  law.highlights = static_cast<float>(number(basic, "highlights") / 100);
  law.shadows = static_cast<float>(number(basic, "shadows") / 100);
  law.saturation = static_cast<float>(number(basic, "saturation") / 100);
  law.vibrance = static_cast<float>(number(basic, "vibrance") / 100);

  const json& hsl = section(stack, "hsl");
  std::size_t i = 0;
  for (const char* name : {"red", "orange", "yellow", "green", "aqua", "blue", "purple", "magenta"}) {
    const json& band = section(hsl, name);
    for (const char* key : {"hue", "sat", "lum"}) {
      law.band_values[i] = static_cast<float>(number(band, key) / 100);
      if (law.band_values[i++] != 0) law.bands = true;
    }
  }

  const json& curve = section(stack, "curve");
  if (const auto rgb = curve.find("rgb"); rgb != curve.end() && rgb->is_array() && rgb->size() >= 2) {
    std::vector<std::pair<double, double>> points;
    for (const auto& point : *rgb) points.emplace_back(number(point, "x"), number(point, "y"));
    std::sort(points.begin(), points.end());
    const bool identity = points.size() == 2 && points[0] == std::pair(0.0, 0.0) && points[1] == std::pair(1.0, 1.0);
    if (!identity) {
      law.curve = true;
      law.curve_table = curve_table(points);
    }
  }

  const json& grading = section(stack, "colorGrading");
  std::size_t z = 0;
  for (const char* name : {"shadows", "midtones", "highlights"}) {
    const json& zone = section(grading, name);
    law.wheel_values[z] = {static_cast<float>(number(zone, "hue")), static_cast<float>(number(zone, "sat") / 100),
                           static_cast<float>(number(zone, "lum") / 100)};
    if (law.wheel_values[z][1] != 0 || law.wheel_values[z][2] != 0) law.wheels = true;
    ++z;
  }
  law.balance = static_cast<float>(number(grading, "balance") / 100);
  return law;
}

Rgb tone_pixel(Rgb c, const ToneLaw& law) {
  // White balance and exposure scale light, so they work on linear values;
  // the rest works on the encoded values, as the eye sees steps.
  if (law.temperature != 0 || law.tint != 0 || law.exposure != 0) {
    const float gain = std::exp2(law.exposure);
    const Rgb scale{gain * (1 + kWhiteBalanceGain * law.temperature), gain * (1 - kWhiteBalanceGain * law.tint),
                    gain * (1 - kWhiteBalanceGain * law.temperature)};
    for (int i = 0; i < 3; ++i) c[i] = linear_to_srgb(srgb_to_linear(c[i]) * scale[i]);
  }
  if (law.contrast != 0) {
    // Around mid-grey; lowered, the picture keeps half its tonal range at -100.
    const float k = law.contrast > 0 ? 1 + law.contrast : 1 + 0.5f * law.contrast;
    for (auto& v : c) v = 0.5f + (v - 0.5f) * k;
  }
  if (law.highlights != 0) c = luma_gain(c, law.highlights, highlights_tone, 1);
  if (law.shadows != 0) {
    const float slope = 1 + law.shadows * (law.shadows > 0 ? 1.2f : 0.7f);
    c = luma_gain(c, law.shadows, shadows_tone, slope);
  }
  if (law.saturation != 0) {
    const float y = luma(c);
    for (auto& v : c) v = y + (v - y) * (1 + law.saturation);
  }
  if (law.vibrance != 0) {
    const float y = luma(c);
    const float chroma = std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
    const float k = 1 + law.vibrance * (1 - smooth01(0, 1, chroma));
    for (auto& v : c) v = y + (v - y) * k;
  }
  if (law.curve)
    for (auto& v : c) v = curve_at(law.curve_table, v);
  if (law.bands) c = hsl_bands(c, law.band_values);
  if (law.wheels) c = wheels(c, law);
  return c;
}

}  // namespace pictures_helper
