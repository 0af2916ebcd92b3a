#include "render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "strandel/color/grade.h"
#include "strandel/model.h"

namespace pictures_helper {
namespace {

using nlohmann::json;
using vips::VImage;

constexpr double kDegree = std::numbers::pi / 180.0;

// The stack was checked by the app: present numbers are finite and in range.
double number(const json& section, const char* key, double fallback = 0) {
  if (!section.is_object()) return fallback;
  const auto it = section.find(key);
  return it != section.end() && it->is_number() ? it->get<double>() : fallback;
}

const json& section(const json& stack, const char* key) {
  static const json none = json::object();
  const auto it = stack.find(key);
  return it != stack.end() && it->is_object() ? *it : none;
}

// ------------------------------------------------------------ pixel helpers

VImage clamp(const VImage& x, double lo, double hi) { return (x < lo).ifthenelse(lo, (x > hi).ifthenelse(hi, x)); }

VImage smooth01(double a, double b, const VImage& x) {
  const VImage t = clamp((x - a) / (b - a), 0, 1);
  return t * t * (3 - 2 * t);
}

// x − y·floor(x / y)
VImage gmod(const VImage& x, double y) { return x - (x / y).floor() * y; }

VImage larger(const VImage& a, const VImage& b) { return (a > b).ifthenelse(a, b); }

VImage luma(const VImage& c) { return c.recomb(VImage::new_matrixv(3, 1, 0.2126, 0.7152, 0.0722)); }

VImage to_linear(const VImage& x) {
  return (x <= 0.04045).ifthenelse(x / 12.92, ((x + 0.055) / 1.055).pow(2.4));
}

VImage to_encoded(const VImage& x) {
  return (x <= 0.0031308).ifthenelse(x * 12.92, larger(x, x.new_from_image(0.0)).pow(1 / 2.4) * 1.055 - 0.055);
}

// ------------------------------------------------------------ geometry

// Width over height of the crop's shape, when the stack fixes one.
std::optional<double> crop_shape(const json& geometry, double picture) {
  const auto constrain = geometry.find("constrain");
  if (constrain != geometry.end() && constrain->is_boolean() && !constrain->get<bool>()) return std::nullopt;
  const auto aspect = geometry.find("aspect");
  if (aspect == geometry.end() || !aspect->is_string()) {
    // Locked without a named shape: the picture's own.
    if (constrain != geometry.end() && constrain->is_boolean()) return picture;
    return std::nullopt;
  }
  const auto& name = aspect->get_ref<const std::string&>();
  if (name == "free") return std::nullopt;
  if (name == "original") return picture;
  const auto colon = name.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::stod(name.substr(0, colon)) / std::stod(name.substr(colon + 1));
}

VImage geometry(VImage image, const json& g) {
  switch (static_cast<int>(number(g, "orientation"))) {
    case 90: image = image.rot(VIPS_ANGLE_D90); break;
    case 180: image = image.rot(VIPS_ANGLE_D180); break;
    case 270: image = image.rot(VIPS_ANGLE_D270); break;
    default: break;
  }
  if (g.value("flipH", false)) image = image.flip(VIPS_DIRECTION_HORIZONTAL);
  if (g.value("flipV", false)) image = image.flip(VIPS_DIRECTION_VERTICAL);

  // Straightening: positive degrees turn clockwise; the picture keeps its
  // shape, cut to the largest rectangle that holds no corner of the background.
  const double degrees = number(g, "rotation");
  if (degrees != 0) {
    const double w = image.width(), h = image.height();
    const double c = std::cos(std::fabs(degrees) * kDegree), s = std::sin(std::fabs(degrees) * kDegree);
    const double fit = std::min(w / (w * c + h * s), h / (w * s + h * c));
    // Three pixels less on each side keep the interpolator's reach off the background.
    const int iw = std::max(1, static_cast<int>(std::floor(w * fit)) - 6);
    const int ih = std::max(1, static_cast<int>(std::floor(h * fit)) - 6);
    const VImage turned = image.rotate(degrees, VImage::option()->set("interpolate", vips::VInterpolate::new_from_name("bicubic")));
    image = turned.extract_area((turned.width() - iw) / 2, (turned.height() - ih) / 2, iw, ih);
  }

  const double w = image.width(), h = image.height();
  double left = 0, top = 0, right = w, bottom = h;
  if (const auto crop = g.find("crop"); crop != g.end() && crop->is_object()) {
    left = number(*crop, "x") * w;
    top = number(*crop, "y") * h;
    right = std::min(w, left + number(*crop, "w", 1) * w);
    bottom = std::min(h, top + number(*crop, "h", 1) * h);
  }
  if (const auto shape = crop_shape(g, w / h)) {
    const double cw = right - left, ch = bottom - top;
    if (cw / ch > *shape) {
      const double trim = (cw - ch * *shape) / 2;
      left += trim;
      right -= trim;
    } else {
      const double trim = (ch - cw / *shape) / 2;
      top += trim;
      bottom -= trim;
    }
  }
  const int x0 = std::clamp(static_cast<int>(std::lround(left)), 0, image.width() - 1);
  const int y0 = std::clamp(static_cast<int>(std::lround(top)), 0, image.height() - 1);
  const int x1 = std::clamp(static_cast<int>(std::lround(right)), x0 + 1, image.width());
  const int y1 = std::clamp(static_cast<int>(std::lround(bottom)), y0 + 1, image.height());
  if (x0 == 0 && y0 == 0 && x1 == image.width() && y1 == image.height()) return image;
  return image.extract_area(x0, y0, x1 - x0, y1 - y0);
}

// ------------------------------------------------------------ tone and colour

// The stack's tone settings as the engine library's effects, so that its
// grade folds them into the values its layer shader reads.
strandel::model::Effects effects_of(const json& stack) {
  strandel::model::Effects fx;
  const json& basic = section(stack, "basic");
  auto set = [&](std::optional<double>& field, const char* key, double scale, double offset) {
    if (basic.contains(key)) field = offset + scale * number(basic, key);
  };
  set(fx.exposure, "exposure", 50, 0);  // the engine counts one stop as 50
  set(fx.contrast, "contrast", 1, 100);
  set(fx.highlights, "highlights", 1, 100);
  set(fx.shadows, "shadows", 1, 100);
  set(fx.saturate, "saturation", 1, 100);
  set(fx.vibrance, "vibrance", 1, 100);
  set(fx.temperature, "temp", 1, 0);
  set(fx.tint, "tint", 1, 0);

  const json& hsl = section(stack, "hsl");
  if (!hsl.empty()) {
    std::vector<strandel::model::HslBand> bands;
    for (const char* name : {"red", "orange", "yellow", "green", "aqua", "blue", "purple", "magenta"}) {
      const json& band = section(hsl, name);
      bands.push_back({number(band, "hue"), number(band, "sat"), number(band, "lum")});
    }
    fx.hsl = std::move(bands);
  }

  const json& curve = section(stack, "curve");
  if (const auto rgb = curve.find("rgb"); rgb != curve.end() && rgb->is_array()) {
    strandel::model::ToneCurve tone;
    for (const auto& point : *rgb) tone.points.push_back({number(point, "x"), number(point, "y")});
    fx.curve = std::move(tone);
  }

  const json& grading = section(stack, "colorGrading");
  if (!grading.empty()) {
    auto zone = [&](const char* name) {
      const json& z = section(grading, name);
      return strandel::model::GradeZone{number(z, "hue"), number(z, "sat"), number(z, "lum")};
    };
    fx.grading = strandel::model::Grading{zone("shadows"), zone("midtones"), zone("highlights"),
                                          number(grading, "balance")};
  }
  return fx;
}

// The tone curve's table read as the shader's linear texture filter does:
// entries at texel centres, ends held.
VImage apply_curve(const VImage& c, const strandel::color::CurveTable& table) {
  std::array<double, 256> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = table[i] / 255.0;
  const VImage lut = VImage::new_matrix(256, 1, values.data(), static_cast<int>(values.size()));
  const VImage p = clamp(clamp(c, 0, 1) * 256 - 0.5, 0, 255);
  const VImage lower = p.floor();
  const VImage upper = (lower + 1 > 255).ifthenelse(255, lower + 1);
  const VImage v0 = lower.cast(VIPS_FORMAT_UCHAR).maplut(lut);
  const VImage v1 = upper.cast(VIPS_FORMAT_UCHAR).maplut(lut);
  return v0 + (v1 - v0) * (p - lower);
}

// Per-band hue, saturation and lightness changes, blended by hue distance.
VImage apply_hsl(const VImage& source, const std::array<float, 24>& bands) {
  const VImage c = clamp(source, 0, 1);
  const VImage r = c[0], g = c[1], b = c[2];
  const VImage hi = VImage::bandrank({r, g, b}, VImage::option()->set("index", 2));
  const VImage lo = VImage::bandrank({r, g, b}, VImage::option()->set("index", 0));
  const VImage chroma = hi - lo;
  const VImage l = (hi + lo) / 2;
  const VImage grey = chroma < 1e-6;
  const VImage safe = grey.ifthenelse(1.0, chroma);
  const VImage s = grey.ifthenelse(0.0, chroma / larger(1 - (l * 2 - 1).abs(), l.new_from_image(1e-6)));
  const VImage from_r = (g - b) / safe, from_g = (b - r) / safe + 2, from_b = (r - g) / safe + 4;
  VImage h = (hi == r).ifthenelse(from_r, (hi == g).ifthenelse(from_g, from_b)) * 60;
  h = grey.ifthenelse(0.0, (h < 0).ifthenelse(h + 360, h));

  constexpr std::array<double, 8> centres{0, 30, 60, 120, 180, 240, 270, 300};
  VImage sum_w = h.new_from_image(1e-4), shift = h.new_from_image(0.0), sat_w = shift, lum = shift;
  for (std::size_t i = 0; i < centres.size(); ++i) {
    const VImage d = (gmod(h - centres[i] + 540, 360) - 180).abs();
    const VImage w = 1 - smooth01(0, 60, d);
    sum_w = sum_w + w;
    if (bands[3 * i] != 0) shift = shift + w * (bands[3 * i] / 100.0 * 30);
    sat_w = sat_w + w * (1 + bands[3 * i + 1] / 100.0);
    if (bands[3 * i + 2] != 0) lum = lum + w * (bands[3 * i + 2] / 100.0 * 0.5);
  }
  const VImage h2 = gmod(h + s * shift + 360, 360);
  const VImage s2 = s + (s * sat_w / sum_w - s) * s;
  const VImage l2 = clamp(l + s * lum, 0, 1);

  const VImage cc = (1 - (l2 * 2 - 1).abs()) * s2;
  const VImage x = cc * (1 - (gmod(h2 / 60, 2) - 1).abs());
  const VImage m = l2 - cc / 2;
  const VImage zero = cc.new_from_image(0.0);
  const VImage sector = (h2 / 60).floor();
  auto pick = [&](const std::array<const VImage*, 6>& by_sector) {
    VImage out = *by_sector[5];
    for (int k = 4; k >= 0; --k) out = (sector <= k).ifthenelse(*by_sector[k], out);
    return out + m;
  };
  return VImage::bandjoin({pick({&cc, &x, &zero, &zero, &x, &cc}), pick({&x, &cc, &cc, &x, &zero, &zero}),
                           pick({&zero, &zero, &x, &cc, &cc, &x})});
}

// The fully saturated colour of hue `h` (0..1 for 0..360 degrees).
std::array<double, 3> hue_colour(double h) {
  std::array<double, 3> out{};
  const double n[3] = {5, 3, 1};
  for (int i = 0; i < 3; ++i) {
    const double k = std::fmod(n[i] + 6 * h, 6.0);
    out[i] = 1 - std::max(0.0, std::min({k, 4 - k, 1.0}));
  }
  return out;
}

VImage apply_wheels(const VImage& c, const strandel::color::GradeParams& p) {
  const VImage yg = clamp(luma(c) + p.balance / 200.0, 0, 1);
  const VImage ws = 1 - smooth01(0, 0.5, yg);
  const VImage wh = smooth01(0.5, 1, yg);
  const VImage wm = larger(1 - ws - wh, yg.new_from_image(0.0));
  VImage out = c;
  const std::array<std::pair<const std::array<float, 3>*, const VImage*>, 3> wheels{
      {{&p.shadows_wheel, &ws}, {&p.midtones_wheel, &wm}, {&p.highlights_wheel, &wh}}};
  for (const auto& [wheel, weight] : wheels) {
    const auto [angle, strength, lightness] = *wheel;
    if (strength == 0 && lightness == 0) continue;
    const auto tint = hue_colour(angle / 360.0);
    std::vector<double> scale(3);
    for (int i = 0; i < 3; ++i) scale[i] = 0.6 * (tint[i] - 0.5) * (strength / 100.0) + 0.5 * lightness / 100.0;
    out = out + weight->linear(scale, {0, 0, 0});
  }
  return out;
}

VImage tone(VImage c, const json& stack) {
  const auto graded = strandel::color::grade(effects_of(stack), {});
  const auto& p = graded.params;

  // White balance and exposure scale light, so they work on linear values.
  if (p.temperature != 0 || p.tint != 0 || p.exposure != 0) {
    const double gain = std::exp2(p.exposure);
    c = to_encoded(to_linear(c).linear({gain * (1 + 0.30 * p.temperature), gain * (1 - 0.30 * p.tint),
                                        gain * (1 - 0.30 * p.temperature)},
                                       {0, 0, 0}));
  }
  if (p.brightness != 1) c = c * p.brightness;
  if (p.contrast != 0) c = c.linear(1 + p.contrast, 0.5 - 0.5 * (1 + p.contrast));
  if (p.highlights != 0) c = c * (1 + smooth01(0.5, 1, luma(c)) * (p.highlights * 0.7));
  if (p.shadows != 0) c = c * (1 + (1 - smooth01(0, 0.5, luma(c))) * (p.shadows * 0.7));
  if (p.saturate != 1) {
    const VImage y = luma(c);
    c = (c - y) * p.saturate + y;
  }
  if (p.vibrance != 0) {
    const VImage y = luma(c);
    const VImage hi = VImage::bandrank({c[0], c[1], c[2]}, VImage::option()->set("index", 2));
    const VImage lo = VImage::bandrank({c[0], c[1], c[2]}, VImage::option()->set("index", 0));
    c = (c - y) * (1 + (1 - smooth01(0, 1, hi - lo)) * p.vibrance) + y;
  }
  if (graded.curve) c = apply_curve(c, *graded.curve);
  float bands = 0;
  for (float v : p.hsl) bands += std::fabs(v);
  if (bands > 0) c = apply_hsl(c, p.hsl);
  float wheels = 0;
  for (const auto* w : {&p.shadows_wheel, &p.midtones_wheel, &p.highlights_wheel}) wheels += std::fabs((*w)[1]) + std::fabs((*w)[2]);
  if (wheels > 0) c = apply_wheels(c, p);
  return c;
}

// ------------------------------------------------------------ detail and vignette

// A Gaussian blur of a wide radius, worked out on a copy a few times
// smaller and enlarged again: what it keeps varies over many pixels, so
// the smaller copy loses nothing of it, and the kernel of a 50 MP picture's
// clarity (a radius of about a hundred pixels) would cost a minute.
VImage wide_blur(const VImage& y, double sigma) {
  const int factor = static_cast<int>(std::floor(sigma / 4));
  if (factor < 2) return y.gaussblur(sigma);
  // Made whole once: left to the pipeline, every tile of the enlarged blur
  // would compute its own stretch of the source again, margins and all.
  const VImage small = y.shrink(factor, factor).gaussblur(sigma / factor).copy_memory();
  VImage big = small.resize(static_cast<double>(y.width()) / small.width(),
                            VImage::option()
                                ->set("vscale", static_cast<double>(y.height()) / small.height())
                                ->set("kernel", VIPS_KERNEL_LINEAR));
  if (big.width() < y.width() || big.height() < y.height())
    big = big.embed(0, 0, y.width(), y.height(), VImage::option()->set("extend", VIPS_EXTEND_COPY));
  return big.extract_area(0, 0, y.width(), y.height());
}

VImage detail(VImage c, const json& d) {
  const double luminance_nr = number(d, "luminanceNR") / 100, colour_nr = number(d, "colorNR") / 100;
  if (luminance_nr > 0 || colour_nr > 0) {
    VImage y = luma(c);
    VImage colour = c - y;
    // A median keeps edges that a blur would smear.
    if (luminance_nr > 0) y = y + (y.median(luminance_nr > 0.5 ? 5 : 3) - y) * luminance_nr;
    if (colour_nr > 0) colour = colour + (colour.gaussblur(0.8 + 2.2 * colour_nr) - colour) * colour_nr;
    c = (colour + y).copy_memory();
  }
  if (const double clarity = number(d, "clarity") / 100; clarity != 0) {
    // Local contrast: the difference from a wide blur, strongest in the mid-tones.
    const double sigma = std::max(2.0, 0.01 * std::hypot(c.width(), c.height()));
    const VImage y = clamp(luma(c), 0, 1);
    c = c + (y - wide_blur(y, sigma)) * y * (1 - y) * (4 * 0.6 * clarity);
  }
  if (const double amount = number(d, "sharpening") / 100; amount > 0) {
    // Unsharp mask of a one-pixel radius.
    c = c + (c - c.gaussblur(1.0)) * (1.5 * amount);
  }
  return c;
}

// Negative amounts darken the edges, positive ones lighten them. The
// midpoint moves the start of the fall-off outwards, the feather widens it,
// roundness goes from a rectangle (-100) through the picture's ellipse (0)
// to a circle (100).
VImage vignette(VImage c, const json& v) {
  const double amount = number(v, "amount") / 100;
  if (amount == 0) return c;
  const double midpoint = number(v, "midpoint", 50) / 100, feather = number(v, "feather", 50) / 100;
  const double roundness = number(v, "roundness") / 100;
  const double a = c.width() / 2.0, b = c.height() / 2.0;
  // Radii: the half sizes, moving towards their geometric mean for a circle.
  const double mean = std::sqrt(a * b);
  const double ra = roundness > 0 ? std::pow(a, 1 - roundness) * std::pow(mean, roundness) : a;
  const double rb = roundness > 0 ? std::pow(b, 1 - roundness) * std::pow(mean, roundness) : b;
  const VImage xy = VImage::xyz(c.width(), c.height());
  const VImage u = ((xy[0] + (0.5 - a)) / ra).abs(), w = ((xy[1] + (0.5 - b)) / rb).abs();
  const double n = roundness < 0 ? 2 - 6 * roundness : 2;
  const VImage d = (u.pow(n) + w.pow(n)).pow(1 / n);
  const double start = 0.2 + 0.8 * midpoint, width = 0.05 + feather;
  const VImage t = clamp((d - start) / width, 0, 1);
  const VImage mask = t * t * (3 - 2 * t) * (0.85 * std::fabs(amount));
  return amount < 0 ? c * (1 - mask) : c + (1 - c) * mask;
}

// Sized to fit `longest` x `longest` (0: as it is; never enlarged).
VImage fit(const VImage& image, int longest) {
  const int edge = std::max(image.width(), image.height());
  if (longest <= 0 || edge <= longest) return image;
  const double scale = static_cast<double>(longest) / edge;
  const int w = std::max(1, static_cast<int>(std::lround(image.width() * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(image.height() * scale)));
  return image.resize(static_cast<double>(w) / image.width(),
                      VImage::option()->set("vscale", static_cast<double>(h) / image.height()));
}

}  // namespace

VImage render(VImage image, const json& stack, int longest) {
  // Cut and turned at the source's size, then made as small as the export
  // before any per-pixel step: detail and tone work on the pixels kept.
  image = fit(geometry(image, section(stack, "geometry")), longest);
  // Held whole (at the source's depth, a few bytes a pixel): the steps below
  // read it along several paths with different margins, and would otherwise
  // turn and resample the picture again for each.
  image = image.copy_memory();
  const double top = image.interpretation() == VIPS_INTERPRETATION_RGB16 ? 65535.0 : 255.0;
  VImage c = image.cast(VIPS_FORMAT_FLOAT) / top;
  std::optional<VImage> alpha;
  if (c.bands() == 4) {
    alpha = c[3];
    c = c.extract_band(0, VImage::option()->set("n", 3));
  }
  c = tone(c, stack);
  c = detail(c, section(stack, "detail"));
  c = vignette(c, section(stack, "vignette"));
  return alpha ? c.bandjoin(*alpha) : c;
}

}  // namespace pictures_helper
