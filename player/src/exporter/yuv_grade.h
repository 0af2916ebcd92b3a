#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <memory>
#include <vector>

#include "decode/frame.h"
#include "images/rgba.h"
#include "strandel/text/caption.h"
#include "strandel/timeline.h"

struct AVFrame;

// Frames whose layers are all video over the whole canvas or still pictures
// placed anywhere, each with colour steps that are all affine (white
// balance, exposure, brightness, contrast, saturation, hue) and any opacity,
// are drawn on the processor straight into the encoder's 4:2:0 picture, the
// caption on top: the same sums the layer shader and the blending do a
// pixel, without the software rasteriser's fixed cost a pixel, the
// read-back and the conversion from RGBA.
namespace player::exporter {

struct YuvGrade {
  // c' = M·c + o on the clamped RGB of a pixel: rows of M, o fourth.
  std::array<float, 12> rows{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  float opacity = 1;
  float kr = 0.2126f;
  float kb = 0.0722f;
  bool full_range = false;
};

// The grade of `layer` when its picture `frame` can be drawn this way on a
// canvas of its own size: an 8-bit SDR picture, upright, square samples,
// unmoved and unscaled, no tone curve, LUT or step that is not affine.
std::optional<YuvGrade> yuv_grade(const strandel::timeline::Layer& layer, const decode::Frame& frame,
                                  std::uint32_t canvas_width, std::uint32_t canvas_height);

// An RGBA picture (straight alpha, top row first) placed on the canvas by
// its corners and graded: what it puts on each canvas pixel of its bounds,
// worked out once while it stays where it is.
struct PlacedPicture {
  images::SharedRgba picture;
  // The canvas position (pixels, y down) and the texel coordinates (0 to 1)
  // of the top-left, top-right and bottom-left corners: x, y, u, v.
  std::array<float, 12> corners{};
  YuvGrade grade;
  // The canvas pixels it may cover, [x0, x1) × [y0, y1), row by row: its
  // premultiplied colour and what it leaves of the colour under it, in
  // 65535ths.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::vector<std::uint16_t> r, g, b, keep;
};

// One layer of such a frame: a video picture over the whole canvas, or a
// placed picture.
struct YuvLayer {
  YuvGrade grade;
  std::optional<decode::Frame> video;
  std::shared_ptr<const PlacedPicture> placed;
};

// An image layer's picture placed, scaled and turned on the canvas, when its
// colour steps are all affine; `before` (may be null) is taken again when it
// is the same picture in the same place and grade.
std::shared_ptr<const PlacedPicture> yuv_picture(const strandel::timeline::Layer& layer, images::SharedRgba picture,
                                                 std::uint32_t canvas_width, std::uint32_t canvas_height,
                                                 std::shared_ptr<const PlacedPicture> before);

// The layers bottom first, then the caption.
struct YuvScene {
  std::vector<YuvLayer> layers;
  std::shared_ptr<const strandel::text::Overlay> caption;  // may be null
};

// Draws the layers over black, each blended as the canvas blends it, and the
// caption (premultiplied RGBA of the canvas size) over them into `out`, a
// writable YUV420P or NV12 picture of the canvas's even size, BT.709 video
// range. Luma is each pixel's own; chroma the mean of its four pixels.
void draw_yuv(const YuvScene& scene, AVFrame& out);

}  // namespace player::exporter
