#pragma once

#include <cstdint>

#include "exporter/options.h"
#include "strandel/model.h"

namespace player::exporter {

// The fixed facts of one export.
struct Plan {
  std::uint32_t canvas_width = 2;  // the project's size: composition runs here
  std::uint32_t canvas_height = 2;
  std::uint32_t width = 2;  // the encoded size, even sides
  std::uint32_t height = 2;
  double fps = 30;
  double start = 0;
  double end = 0;
  std::uint64_t frames = 1;
};

Plan plan(const strandel::model::Project& project, const Options& options);

}  // namespace player::exporter
