/*
 * Builds a complete DNG file in memory, as a string of little-endian bytes. The pixels and the
 * longer tag values are made first, since the directory has to state their sizes and offsets. The
 * layout is an 8-byte header, the directory, the values too long for it, then the pixels as one
 * strip.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmoor::test {

// A small uncompressed 16-bit Bayer DNG (RGGB) with a colour gradient, for
// runs of the real RAW converter.
inline std::string small_dng(std::uint32_t width = 64, std::uint32_t height = 48) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::string bytes;
  };
  auto le16 = [](std::uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
  };
  auto ascii = [](const std::string& s) { return s + '\0'; };
  enum : std::uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, SRATIONAL = 10 };

  std::string pixels;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool red = y % 2 == 0 && x % 2 == 0, blue = y % 2 == 1 && x % 2 == 1;
      // Red rises along x and blue along y while green stays at 20000. Wide images reach the cap:
      // red at x = 104 would be 66400 and is stored as 65535.
      const std::uint32_t v = red ? 4000 + 600 * x : blue ? 4000 + 900 * y : 20000;
      pixels += le16(static_cast<std::uint16_t>(v > 65535 ? 65535 : v));
    }
  std::string matrix, neutral;
  // Indexes 0, 4 and 8 are the diagonal, so this is the identity matrix, written as fractions 1/1
  // and 0/1.
  for (int i = 0; i < 9; ++i) matrix += le32(i % 4 == 0 ? 1 : 0) + le32(1);
  for (int i = 0; i < 3; ++i) neutral += le32(1) + le32(1);

  // TIFF wants the entries in ascending tag order, so a new one goes in at its place. The count is
  // in units of the type, and for text it includes the closing zero.
  std::vector<Entry> entries = {
      {254, LONG, 1, le32(0)},
      {256, LONG, 1, le32(width)},
      {257, LONG, 1, le32(height)},
      {258, SHORT, 1, le16(16)},
      {259, SHORT, 1, le16(1)},
      {262, SHORT, 1, le16(32803)},
      {271, ASCII, 9, ascii("Tarnwick")},
      {272, ASCII, 5, ascii("Test")},
      {273, LONG, 1, le32(0)},  // strip offset, filled in below
      {274, SHORT, 1, le16(1)},
      {277, SHORT, 1, le16(1)},
      {278, LONG, 1, le32(height)},
      {279, LONG, 1, le32(static_cast<std::uint32_t>(pixels.size()))},
      {284, SHORT, 1, le16(1)},
      {33421, SHORT, 2, le16(2) + le16(2)},
      {33422, BYTE, 4, std::string{0, 1, 1, 2}},
      {50706, BYTE, 4, std::string{1, 4, 0, 0}},
      {50708, ASCII, 14, ascii("Tarnwick Test")},
      {50717, SHORT, 1, le16(65535)},
      {50721, SRATIONAL, 9, matrix},
      {50728, RATIONAL, 3, neutral},
      {50778, SHORT, 1, le16(21)},
  };
  const std::uint32_t ifd_size = 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  std::uint32_t extra_at = 8 + ifd_size;
  std::string extra;
  for (const auto& e : entries)
    if (e.bytes.size() > 4) extra += e.bytes + (e.bytes.size() % 2 ? std::string(1, '\0') : std::string());
  // With these 22 entries the directory takes 270 bytes, the long values start at 278 and fill
  // 126, and the strip starts at 404.
  const std::uint32_t strip_at = extra_at + static_cast<std::uint32_t>(extra.size());

  std::string out = "II" + le16(42) + le32(8) + le16(static_cast<std::uint16_t>(entries.size()));
  for (auto& e : entries) {
    if (e.tag == 273) e.bytes = le32(strip_at);
    out += le16(e.tag) + le16(e.type) + le32(e.count);
    if (e.bytes.size() > 4) {
      out += le32(extra_at);
      // Must advance by the same padded size used when extra was built, or later offsets point at
      // the wrong values.
      extra_at += static_cast<std::uint32_t>(e.bytes.size() + e.bytes.size() % 2);
    } else {
      out += e.bytes + std::string(4 - e.bytes.size(), '\0');
    }
  }
  out += le32(0) + extra + pixels;
  return out;
}

}  // namespace quillmoor::test
