/*
 * Computes the rectangles of the canvas and the timeline strip, and maps window positions back
 * onto the strip. Margins and heights are logical pixels, multiplied by the area's scale.
 * strip_rects and scrub_fraction use the same left margin and span, so the playhead's centre maps
 * back to its own time; change the two together.
 */
#include "window/geometry.h"

#include <algorithm>

#include "strandel/timeline.h"

namespace player::window {
namespace {

gpu::Rect grey(float x0, float y0, float x1, float y1, float level) {
  const float v = level / 255.0f;
  return {x0, y0, x1, y1, v, v, v, 1.0f};
}

float strip_top(const Area& area) { return area.height - kStripHeight * area.scale; }

}  // namespace

gpu::Rect canvas_rect(const Area& area, std::uint32_t project_width, std::uint32_t project_height) {
  const float s = area.scale;
  // A window narrower than its margins still gets a canvas of positive size.
  const float avail_w = std::max(area.width - 2 * kMargin * s, 1.0f);
  const float avail_h = std::max(area.height - kStripHeight * s - 2 * kMargin * s, 1.0f);
  // At least 1, since both are divided by below.
  const float w = static_cast<float>(std::max<std::uint32_t>(project_width, 1));
  const float h = static_cast<float>(std::max<std::uint32_t>(project_height, 1));
  // The smaller ratio fits both ways. A 1000 x 684 window at scale 1 leaves 976 x 576; 1920 x 1080
  // is then bound by width and becomes 976 x 549, with its top at 25.5.
  const float k = std::min(avail_w / w, avail_h / h);
  const float x = (avail_w - w * k) / 2 + kMargin * s;
  const float y = (avail_h - h * k) / 2 + kMargin * s;
  return {x, y, x + w * k, y + h * k, 0, 0, 0, 1};
}

std::vector<gpu::Rect> strip_rects(const Area& area, const strandel::model::Project& project, double duration,
                                   double t) {
  const float s = area.scale;
  const float W = area.width;
  const float H = area.height;
  const float ys = strip_top(area);
  std::vector<gpu::Rect> rects;
  rects.push_back(grey(0, ys, W, H, 22));
  rects.push_back(grey(0, ys, W, ys + s, 42));

  std::vector<std::size_t> lanes_of;  // track index of each enabled video track, in track order
  const auto& tracks = project.timeline.tracks;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i].type == strandel::model::TrackType::video && !tracks[i].disabled) lanes_of.push_back(i);
  }
  const std::size_t n = std::max<std::size_t>(lanes_of.size(), 1);
  const float gap = 3 * s;
  // The strip's 84 less a margin above and below leaves 60 for all lanes and their gaps. Three
  // lanes at scale 1 are (60 - 6) / 3 = 18 high.
  const float h = (60 * s - gap * static_cast<float>(n - 1)) / static_cast<float>(n);
  // Keeps an empty project from dividing by zero.
  const double D = std::max(duration, 0.000001);
  const float span = W - 2 * kMargin * s;
  std::size_t drawn = 0;
  for (std::size_t j = 0; j < lanes_of.size(); ++j) {
    // Lane 0, at the top, belongs to the last video track.
    const std::size_t lane = lanes_of.size() - 1 - j;
    const float top = ys + kMargin * s + static_cast<float>(lane) * (h + gap);
    for (const auto& clip : tracks[lanes_of[j]].clips) {
      if (!strandel::timeline::is_visual_clip(clip)) continue;
      const float x0 = kMargin * s + span * static_cast<float>(clip.start_time / D);
      // The right edge gives up one logical pixel to part neighbouring clips, but a short clip
      // stays one wide. With a span of 976 over 10 s, a clip from 2 to 5 s runs from 207.2 to 499.
      const float x1 =
          std::max(kMargin * s + span * static_cast<float>((clip.start_time + clip.duration) / D) - s, x0 + s);
      // The shade alternates over the clips drawn in all lanes together; a skipped clip takes no
      // turn.
      rects.push_back(grey(x0, top, x1, top + h, drawn % 2 == 0 ? 58 : 74));
      ++drawn;
    }
  }
  const float x = kMargin * s + span * static_cast<float>(t / D);
  // Pushed last to lie over the clips, and two logical pixels wide around t.
  rects.push_back({x - s, ys + 4 * s, x + s, H - 4 * s, 1, 1, 1, 1});
  return rects;
}

bool in_strip(const Area& area, float y) { return y >= strip_top(area); }

float scrub_fraction(const Area& area, float x) {
  const float s = area.scale;
  const float divisor = area.width - 2 * kMargin * s;
  // Narrower than the margins: no track to scrub along, and no NaN in the position.
  if (!(divisor > 0)) return 0;
  return std::clamp((x - kMargin * s) / divisor, 0.0f, 1.0f);
}

}  // namespace player::window
