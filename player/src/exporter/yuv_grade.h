#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "decode/frame.h"
#include "strandel/text/caption.h"
#include "strandel/timeline.h"

struct AVFrame;

// A lone video layer over the whole canvas whose colour steps are all affine
// (white balance, exposure, brightness, contrast, saturation, hue) is drawn
// on the processor straight into the encoder's 4:2:0 picture, the caption on
// top: the same sums the layer shader does a pixel, without the software
// rasteriser's fixed cost a pixel, the read-back and the conversion from RGBA.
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

// Draws the graded picture over black and the caption (premultiplied RGBA of
// the frame's size; may be null) over it into `out`, a writable YUV420P or
// NV12 picture of the frame's even size, BT.709 video range. Luma is each
// pixel's own; chroma the mean of its four pixels.
void draw_yuv(const decode::Frame& frame, const YuvGrade& grade, const strandel::text::Overlay* caption, AVFrame& out);

}  // namespace player::exporter
