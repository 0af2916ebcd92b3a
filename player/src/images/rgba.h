#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace player::images {

// The player's CPU-side picture: 8 bits a channel in the order R, G, B, A,
// rows top first with no gap. Shared between threads once built, never
// changed after.
struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 4 · width · height bytes
};

using SharedRgba = std::shared_ptr<const Rgba>;

}  // namespace player::images
