/*
 * Builds a whole little-endian TIFF/DNG file in memory and returns its bytes as a string.
 * Directories refer to each other and to the pixels by absolute file offset, so the sizes are
 * worked out before any bytes are joined. `first`, `exif` and `sub` describe the directories as
 * entry lists, `size_of` measures such a list, and `blob` encodes it for a given position. The
 * final concatenation must keep the order in which the offsets were summed, or the stored offsets
 * miss their targets.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmoor::test {

// A DNG laid out as cameras write them: the first directory is a small RGB
// preview (16x12), the sensor's 16-bit Bayer picture (64x48) sits in a
// sub-directory, and the shot's settings in an EXIF directory. A reader
// that takes the first directory for the picture reports the preview.
inline std::string dng_with_preview() {
  // `bytes` is the value already encoded, while `count` counts values of `type`, not bytes: three
  // SHORTs have count 3 and six bytes.
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::string bytes;
  };
  auto le16 = [](std::uint32_t v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; };
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
  };
  enum : std::uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, SRATIONAL = 10 };
  auto ascii = [](std::uint16_t tag, const std::string& s) {
    // TIFF counts the closing NUL as part of the text, so "Tarnwick" is stored with count 9.
    return Entry{tag, ASCII, static_cast<std::uint32_t>(s.size() + 1), s + '\0'};
  };
  auto rational = [&](std::uint32_t n, std::uint32_t d) { return le32(n) + le32(d); };
  auto padded = [](std::size_t n) { return n + n % 2; };
  auto size_of = [&](const std::vector<Entry>& entries) {
    // Two bytes of entry count, twelve per entry and four for the next-directory offset, plus the
    // long values. This has to agree with what `blob` writes, because the offsets are derived from
    // it.
    std::size_t size = 2 + 12 * entries.size() + 4;
    for (const auto& e : entries)
      if (e.bytes.size() > 4) size += padded(e.bytes.size());
    return static_cast<std::uint32_t>(size);
  };
  // One directory at `at`, the values that do not fit in an entry right after it.
  auto blob = [&](std::vector<Entry> entries, std::uint32_t at) {
    // TIFF requires entries in ascending tag order, so an entry added anywhere in a list still
    // ends up in its place.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    std::string head = le16(static_cast<std::uint32_t>(entries.size())), extra;
    std::uint32_t extra_at = at + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    for (const auto& e : entries) {
      head += le16(e.tag) + le16(e.type) + le32(e.count);
      // A value of up to four bytes sits in the entry itself, filled up with zeros on the right. A
      // longer one is replaced by its offset and padded to an even length, which keeps the next
      // value on an even offset.
      if (e.bytes.size() > 4) {
        head += le32(extra_at + static_cast<std::uint32_t>(extra.size()));
        extra += e.bytes + std::string(padded(e.bytes.size()) - e.bytes.size(), '\0');
      } else {
        head += e.bytes + std::string(4 - e.bytes.size(), '\0');
      }
    }
    return head + le32(0) + extra;
  };

  std::string preview;
  for (int i = 0; i < 16 * 12; ++i) preview += std::string{char(200), char(30), char(30)};
  std::string sensor;
  // Under the pattern 0, 1, 1, 2 declared below, red and blue sites are a flat 20000 and green
  // sites rise with x, up to 26900 at x = 63, which still fits 16 bits.
  for (std::uint32_t y = 0; y < 48; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) sensor += le16(y % 2 == x % 2 ? 20000 : 8000 + 300 * x);

  std::string matrix, neutral;
  // Indexes 0, 4 and 8 become 1/1 and the others 0/1: the identity matrix.
  for (int i = 0; i < 9; ++i) matrix += le32(i % 4 == 0 ? 1 : 0) + le32(1);
  for (int i = 0; i < 3; ++i) neutral += rational(1, 1);

  auto first = [&](std::uint32_t exif_at, std::uint32_t sub_at, std::uint32_t pixels_at) {
    return std::vector<Entry>{
        {254, LONG, 1, le32(1)},  // a reduced-resolution picture
        {256, LONG, 1, le32(16)},
        {257, LONG, 1, le32(12)},
        {258, SHORT, 3, le16(8) + le16(8) + le16(8)},
        {259, SHORT, 1, le16(1)},
        {262, SHORT, 1, le16(2)},
        ascii(271, "Tarnwick"),
        ascii(272, "Field Camera"),
        {273, LONG, 1, le32(pixels_at)},
        {274, SHORT, 1, le16(1)},
        {277, SHORT, 1, le16(3)},
        {278, LONG, 1, le32(12)},
        {279, LONG, 1, le32(static_cast<std::uint32_t>(preview.size()))},
        {284, SHORT, 1, le16(1)},
        {330, LONG, 1, le32(sub_at)},
        {34665, LONG, 1, le32(exif_at)},
        {50706, BYTE, 4, std::string{1, 4, 0, 0}},
        ascii(50708, "Tarnwick Field Camera"),
        {50721, SRATIONAL, 9, matrix},
        {50728, RATIONAL, 3, neutral},
        {50778, SHORT, 1, le16(21)},
    };
  };
  const std::vector<Entry> exif = {
      {33434, RATIONAL, 1, rational(1, 250)},
      {33437, RATIONAL, 1, rational(28, 10)},
      {34855, SHORT, 1, le16(400)},
      {37386, RATIONAL, 1, rational(35, 1)},
  };
  auto sub = [&](std::uint32_t pixels_at) {
    return std::vector<Entry>{
        {254, LONG, 1, le32(0)},
        {256, LONG, 1, le32(64)},
        {257, LONG, 1, le32(48)},
        {258, SHORT, 1, le16(16)},
        {259, SHORT, 1, le16(1)},
        {262, SHORT, 1, le16(32803)},
        {273, LONG, 1, le32(pixels_at)},
        {277, SHORT, 1, le16(1)},
        {278, LONG, 1, le32(48)},
        {279, LONG, 1, le32(static_cast<std::uint32_t>(sensor.size()))},
        {284, SHORT, 1, le16(1)},
        {33421, SHORT, 2, le16(2) + le16(2)},
        {33422, BYTE, 4, std::string{0, 1, 1, 2}},
        {50717, SHORT, 1, le16(65535)},
    };
  };

  const std::uint32_t first_at = 8;
  // Zeros can stand in for the offsets while measuring, since an offset takes four bytes whatever
  // its value. The first directory takes 258 + 148 = 406 bytes, so EXIF starts at 414, the
  // sub-directory at 492, the preview at 666 and the sensor data at 1242.
  const std::uint32_t exif_at = first_at + size_of(first(0, 0, 0));
  const std::uint32_t sub_at = exif_at + size_of(exif);
  const std::uint32_t preview_at = sub_at + size_of(sub(0));
  const std::uint32_t sensor_at = preview_at + static_cast<std::uint32_t>(preview.size());
  return "II" + le16(42) + le32(first_at) + blob(first(exif_at, sub_at, preview_at), first_at) + blob(exif, exif_at) +
         blob(sub(sensor_at), sub_at) + preview + sensor;
}

}  // namespace quillmoor::test
