#pragma once

#include <nlohmann/json.hpp>
#include <vips/vips8>

namespace pictures_helper {

// A picture with its edit stack applied, in this order:
//   1. geometry: the stack's quarter turns, then the flips, then the
//      straightening turn with the picture cut to the largest upright
//      rectangle of its shape inside the turned one, then the crop (relative
//      to that picture) trimmed about its centre to the crop's shape; then
//      the picture fitted into `longest` x `longest` (0: its own size; never
//      enlarged);
//   2. white balance and exposure in linear light;
//   3. the rest of "basic", "curve", "hsl" and "colorGrading" on
//      sRGB-encoded values, by the photo laws of tone.h;
//   4. "detail": noise reduction, clarity, sharpening;
//   5. "vignette".
// `image` is upright already (its own orientation applied). The result has
// float bands 0..1 in sRGB encoding (plus alpha when the source had one);
// the caller encodes it.
vips::VImage render(vips::VImage image, const nlohmann::json& stack, int longest);

}  // namespace pictures_helper
