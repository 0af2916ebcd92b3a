/*
 * Folds an element's own effects and any adjustments into one set of shader parameters, an
 * optional curve table and a list of LUTs. Amounts with a neutral 0 are added and percentages with
 * a neutral 100 are multiplied; colour wheels are summed as vectors. Only after the last effect
 * are the totals scaled to the shader's units and limited, so the limits apply to the combined
 * result. Curves are composed in effect order, and LUTs keep that order too.
 */
#include "strandel/color/grade.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace strandel::color {
namespace {

constexpr std::size_t kBands = 8;
constexpr double kDegree = std::numbers::pi / 180.0;

// Past `knee` the value bends smoothly towards `limit` and never reaches it
// (same slope at the knee); below the knee it is unchanged.
double soft_limit(double value, double knee, double limit) {
  const double over = std::fabs(value) - knee;
  // Written negated so that NaN also returns unchanged. With knee 50 and limit 60, a value of 60
  // is 10 over and gives 50 + 10 * (1 - 1/e), about 56.3.
  if (!(over > 0)) return value;
  const double room = limit - knee;
  return std::copysign(knee + room * -std::expm1(-over / room), value);
}

// The strongest settings the shader's laws take before a lighter tone comes
// out darker than a darker one: the highlights pull (its gain falls with
// luma faster than luma rises) and a wheel's lightness (added along weights
// that rise three times as fast as luma). Both stop short of it, with some
// slope left, so a ramp stays a ramp at the sliders' ends.
constexpr double kHighlightsKnee = 0.30, kHighlightsFloor = 0.43;
constexpr double kLightnessKnee = 50, kLightnessLimit = 60;

// Sums zones as vectors, with hue as the angle and strength as the length. Hues 350 and 10 of
// equal strength thus meet at 0 rather than 180, and opposite hues cancel.
struct Wheel {
  double x = 0;
  double y = 0;
  double lightness = 0;

  void add(const model::GradeZone& zone) {
    x += zone.s * std::cos(zone.h * kDegree);
    y += zone.s * std::sin(zone.h * kDegree);
    lightness += zone.l;
  }

  std::array<float, 3> values() const {
    const double strength = std::sqrt(x * x + y * y);
    // Near zero strength the angle is mere rounding noise, so it is set to 0. Elsewhere the added
    // turn brings atan2's result into 0..360, for example -90 to 270.
    const double angle = strength > 0.001 ? std::fmod(std::atan2(y, x) / kDegree + 360.0, 360.0) : 0.0;
    return {static_cast<float>(angle), static_cast<float>(strength),
            static_cast<float>(soft_limit(lightness, kLightnessKnee, kLightnessLimit))};
  }
};

// Such a curve changes nothing; leaving it out keeps the result without a curve when no other is
// set.
bool is_identity_pair(const model::ToneCurve& curve) {
  const auto& p = curve.points;
  return p.size() == 2 && p[0].x == 0 && p[0].y == 0 && p[1].x == 1 && p[1].y == 1;
}

}  // namespace

std::array<float, kGradeParamCount> GradeParams::to_array() const {
  // The order of the puts is the layout of the array, so a reader that goes by index has to change
  // along with it. They write 24 + 11 + 9 + 1 = 45 floats without a bounds check, which
  // kGradeParamCount must cover.
  std::array<float, kGradeParamCount> out{};
  std::size_t i = 0;
  auto put = [&](float v) { out[i++] = v; };
  for (float v : hsl) put(v);
  for (float v : {exposure, brightness, contrast, saturate, vibrance, hue, temperature, tint, highlights,
                  shadows, vignette})
    put(v);
  for (const auto& wheel : {shadows_wheel, midtones_wheel, highlights_wheel})
    for (float v : wheel) put(v);
  put(balance);
  return out;
}

Grade grade(const model::Effects& own, std::span<const model::Effects* const> adjustments) {
  std::vector<const model::Effects*> effects;
  effects.reserve(1 + adjustments.size());
  effects.push_back(&own);
  // Null adjustments are skipped.
  for (const auto* e : adjustments)
    if (e) effects.push_back(e);

  double exposure = 0, temperature = 0, tint = 0, hue = 0, vignette = 0, balance = 0;
  double brightness = 100, contrast = 100, saturate = 100, vibrance = 100, highlights = 100, shadows = 100;
  std::array<float, 3 * kBands> bands{};
  Wheel shadows_wheel, midtones_wheel, highlights_wheel;
  std::vector<CurveTable> curves;
  Grade out;

  auto add = [](double& sum, const std::optional<double>& v) {
    if (v) sum += *v;
  };
  // Percentages compound: 120 and then 50 leave 100 * 1.2 * 0.5 = 60. An absent value leaves the
  // product as it is.
  auto scale = [](double& product, const std::optional<double>& v) {
    if (v) product *= *v / 100.0;
  };

  for (const model::Effects* e : effects) {
    add(exposure, e->exposure);
    add(temperature, e->temperature);
    add(tint, e->tint);
    add(hue, e->hue);
    add(vignette, e->vignette);
    scale(brightness, e->brightness);
    scale(contrast, e->contrast);
    scale(saturate, e->saturate);
    scale(vibrance, e->vibrance);
    scale(highlights, e->highlights);
    scale(shadows, e->shadows);

    if (e->hsl) {
      // Surplus bands are ignored, and absent ones add nothing.
      const std::size_t n = std::min(e->hsl->size(), kBands);
      for (std::size_t j = 0; j < n; ++j) {
        const auto& band = (*e->hsl)[j];
        bands[3 * j] += static_cast<float>(band.h);
        bands[3 * j + 1] += static_cast<float>(band.s);
        bands[3 * j + 2] += static_cast<float>(band.l);
      }
    }

    if (e->grading) {
      shadows_wheel.add(e->grading->shadows);
      midtones_wheel.add(e->grading->midtones);
      highlights_wheel.add(e->grading->highlights);
      balance += e->grading->balance;
    }

    if (e->curve && !is_identity_pair(*e->curve)) curves.push_back(build_curve_lut(e->curve->points));

    if (e->lut && e->lut->cube_text) {
      // A LUT without an intensity applies in full. Its text is passed on unparsed.
      const float intensity = e->lut->intensity ? static_cast<float>(*e->lut->intensity / 100.0) : 1.0f;
      out.luts.push_back({e->lut->cube_text, intensity});
    }
  }

  GradeParams& p = out.params;
  bool any_band = false;
  for (std::size_t j = 0; j < kBands; ++j) {
    if (std::fabs(bands[3 * j]) + std::fabs(bands[3 * j + 1]) + std::fabs(bands[3 * j + 2]) > 0.001f) {
      any_band = true;
    }
  }
  if (any_band) p.hsl = bands;
  // Scales differ in their neutral value: brightness and saturate end at 1 for an untouched 100,
  // while contrast, vibrance, highlights and shadows end at 0.
  p.exposure = static_cast<float>(exposure / 50.0);
  p.brightness = static_cast<float>(brightness / 100.0);
  p.contrast = static_cast<float>((contrast - 100.0) / 100.0);
  p.saturate = static_cast<float>(saturate / 100.0);
  p.vibrance = static_cast<float>((vibrance - 100.0) / 100.0);
  p.hue = static_cast<float>(hue * kDegree);
  p.temperature = static_cast<float>(temperature / 100.0);
  p.tint = static_cast<float>(tint / 100.0);
  const double pull = (highlights - 100.0) / 100.0;
  // Only darkening is limited: a pull of -1 ends near -0.429, while -0.2 lies below the knee and
  // stays.
  p.highlights = static_cast<float>(pull < 0 ? soft_limit(pull, kHighlightsKnee, kHighlightsFloor) : pull);
  p.shadows = static_cast<float>((shadows - 100.0) / 100.0);
  const double v = vignette / 100.0;
  p.vignette = v > 0 ? static_cast<float>(std::min(v, 1.0)) : 0.0f;  // NaN too
  p.shadows_wheel = shadows_wheel.values();
  p.midtones_wheel = midtones_wheel.values();
  p.highlights_wheel = highlights_wheel.values();
  p.balance = static_cast<float>(balance);

  if (!curves.empty()) {
    // One table replaces the whole series: each byte goes through the curves in order, so the
    // result at v is the last curve applied to the output of those before it.
    CurveTable composed{};
    for (std::size_t v = 0; v < composed.size(); ++v) {
      std::uint8_t value = static_cast<std::uint8_t>(v);
      for (const auto& table : curves) value = table[value];
      composed[v] = value;
    }
    out.curve = composed;
  }
  return out;
}

}  // namespace strandel::color
