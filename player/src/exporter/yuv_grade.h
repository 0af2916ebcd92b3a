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

// One layer of such a frame: a video picture over the whole canvas, or an
// RGBA picture (straight alpha, top row first) placed by its corners.
struct YuvLayer {
  YuvGrade grade;
  std::optional<decode::Frame> video;
  images::SharedRgba picture;
  // Pictures: the canvas position (pixels, y down) and the texel coordinates
  // (0 to 1) of the top-left, top-right and bottom-left corners: x, y, u, v.
  std::array<float, 12> corners{};
};

// The RGBA picture of an image layer placed, scaled and turned on the
// canvas, when its colour steps are all affine.
std::optional<YuvLayer> yuv_picture(const strandel::timeline::Layer& layer, images::SharedRgba picture,
                                    std::uint32_t canvas_width, std::uint32_t canvas_height);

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
