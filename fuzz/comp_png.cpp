// Composition frames: the PNG bytes a page sends, decoded to RGBA.
#include <span>

#include "comps/comps.h"
#include "harness.h"

QUILLMOOR_FUZZ_ENTRY {
  const auto picture = player::comps::decode_png(std::span<const std::uint8_t>(data, size));
  if (!picture) return 0;
  fuzz::check(picture->width > 0 && picture->height > 0, "empty picture decoded");
  fuzz::check(picture->pixels.size() == std::size_t(picture->width) * picture->height * 4, "pixel buffer size");
  fuzz::check(picture->pixels.size() <= player::comps::kMaxDecodedBytes, "decode limit");
  return 0;
}
