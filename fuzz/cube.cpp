// ".cube" colour tables: parsing, then sampling inside and outside the cube.
#include <cmath>
#include <limits>

#include "harness.h"
#include "strandel/color/lut.h"

QUILLMOOR_FUZZ_ENTRY {
  const auto lut = strandel::color::parse_cube(fuzz::text(data, size));
  if (!lut) return 0;
  fuzz::check(lut->data.size() == std::size_t(lut->size) * lut->size * lut->size * 3, "table size");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (auto rgb : {std::array<float, 3>{0, 0, 0}, {1, 1, 1}, {0.5f, 0.25f, 0.999f}, {-3, 7, 0.5f}, {nan, 0.5f, 1}})
    strandel::color::sample(*lut, rgb);
  return 0;
}
