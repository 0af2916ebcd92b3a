#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace quillmoor::test {

// Width and height from a baseline JPEG's SOF0 segment; {0,0} when absent.
// Read here, not by starting ffprobe for every picture a test looks at.
inline std::pair<int, int> jpeg_size(const std::string& jpeg) {
  for (std::size_t i = 2; i + 8 < jpeg.size();) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return {0, 0};
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    const int length = static_cast<unsigned char>(jpeg[i + 2]) << 8 | static_cast<unsigned char>(jpeg[i + 3]);
    if (marker == 0xC0) {
      const auto at = [&](std::size_t k) { return static_cast<int>(static_cast<unsigned char>(jpeg[k])); };
      return {at(i + 7) << 8 | at(i + 8), at(i + 5) << 8 | at(i + 6)};
    }
    i += 2 + static_cast<std::size_t>(length);
  }
  return {0, 0};
}

}  // namespace quillmoor::test
