#pragma once

#include <cstdint>
#include <vector>

#include "gpu/gpu.h"
#include "strandel/model.h"

// Where the window puts the picture and the timeline strip, in physical
// window pixels with y down. Pure functions of the window and the project.
namespace player::window {

// The strip is the bottom band of this many logical pixels.
inline constexpr float kStripHeight = 84;
// The margin around the canvas and inside the strip.
inline constexpr float kMargin = 12;

struct Area {
  float width = 1;   // W, physical pixels
  float height = 1;  // H
  float scale = 1;   // s, physical pixels a logical pixel
};

// The black rectangle the layers are drawn into, centred above the strip.
gpu::Rect canvas_rect(const Area& area, std::uint32_t project_width, std::uint32_t project_height);

// Background, top line, one rectangle a visual clip in its lane, playhead at
// sample time `t`, in drawing order.
std::vector<gpu::Rect> strip_rects(const Area& area, const strandel::model::Project& project, double duration,
                                   double t);

// Whether window y lies in the strip.
bool in_strip(const Area& area, float y);

// The timeline fraction under window x, 0..1.
float scrub_fraction(const Area& area, float x);

}  // namespace player::window
