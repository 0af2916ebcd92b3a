/*
 * Resolves project settings and export options into the sizes, rate, time span and frame count of
 * one export.
 */
#include "exporter/plan.h"

#include <algorithm>
#include <cmath>

#include "strandel/timeline.h"

namespace player::exporter {

Plan plan(const strandel::model::Project& project, const Options& options) {
  Plan p;
  p.canvas_width = std::max<std::uint32_t>(project.settings.width, 2);
  p.canvas_height = std::max<std::uint32_t>(project.settings.height, 2);
  // A rate of 1 or less is passed over; if both are, the default of 30 stays.
  if (options.fps && *options.fps > 1) {
    p.fps = *options.fps;
  } else if (project.settings.fps > 1) {
    p.fps = project.settings.fps;
  }
  if (options.resolution) {
    // Clearing the low bit makes sides even: 1081 becomes 1080, and 0 or 1 is raised to 2.
    p.width = std::max<std::uint32_t>(options.resolution->first & ~1u, 2);
    p.height = std::max<std::uint32_t>(options.resolution->second & ~1u, 2);
  } else {
    p.width = p.canvas_width & ~1u;
    p.height = p.canvas_height & ~1u;
  }
  if (options.loop_only) {
    p.start = options.loop_in;
    p.end = options.loop_out;
  } else {
    p.start = 0;
    p.end = strandel::timeline::duration(project);
  }
  const double n = std::round(p.fps * (p.end - p.start));
  // 2.51 s at 30 fps gives 75 frames; an empty or reversed range still gives one, so no negative
  // value is cast.
  p.frames = n >= 1 ? static_cast<std::uint64_t>(n) : 1;
  return p;
}

}  // namespace player::exporter
