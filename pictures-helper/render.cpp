#include "render.h"
#include "stack_fields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>

#include "tone.h"

namespace pictures_helper {
namespace {

using nlohmann::json;
using vips::VImage;

constexpr double kDegree = std::numbers::pi / 180.0;

// ------------------------------------------------------------ pixel helpers

VImage clamp(const VImage& x, double lo, double hi) { return (x < lo).ifthenelse(lo, (x > hi).ifthenelse(hi, x)); }

VImage luma(const VImage& c) { return c.recomb(VImage::new_matrixv(3, 1, 0.2126, 0.7152, 0.0722)); }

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

// One tile of the graded image, from the same tile of its source; libvips
// runs this on each of its worker threads.
int tone_tile(VipsRegion* out, void* sequence, void*, void* law, gboolean*) {
  auto* in = static_cast<VipsRegion*>(sequence);
  const VipsRect& area = out->valid;
  if (vips_region_prepare(in, &area) != 0) return -1;
  const auto& kept = *static_cast<const ToneLaw*>(law);
  for (int y = 0; y < area.height; ++y) {
    const auto* from = reinterpret_cast<const float*>(VIPS_REGION_ADDR(in, area.left, area.top + y));
    auto* to = reinterpret_cast<float*>(VIPS_REGION_ADDR(out, area.left, area.top + y));
    for (int x = 0; x < area.width; ++x) {
      const auto c = tone_pixel({from[3 * x], from[3 * x + 1], from[3 * x + 2]}, kept);
      std::copy(c.begin(), c.end(), to + 3 * x);
    }
  }
  return 0;
}

// Three float bands graded pixel by pixel, lazily, as the other libvips
// operations of the pipeline are.
VImage apply_law(const VImage& c, const ToneLaw& law) {
  const VImage source = c.cast(VIPS_FORMAT_FLOAT);
  VipsImage* in = source.get_image();
  VipsImage* out = vips_image_new();
  if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr) != 0) {
    g_object_unref(out);
    throw vips::VError();
  }
  // Both live as long as the graded image: the law in its memory, the
  // source by a reference dropped when it closes.
  void* kept = vips_malloc(VIPS_OBJECT(out), sizeof(ToneLaw));
  std::memcpy(kept, &law, sizeof(ToneLaw));
  g_object_ref(in);
  vips_object_local(out, in);
  if (vips_image_generate(out, vips_start_one, tone_tile, vips_stop_one, in, kept) != 0) {
    g_object_unref(out);
    throw vips::VError();
  }
  return VImage(out);
}

VImage tone(const VImage& c, const json& stack) {
  const ToneLaw law = tone_law(stack);
  if (law.neutral()) return c;
  return apply_law(c, law);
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
