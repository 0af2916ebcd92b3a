#pragma once

// The fixed set of caption fonts: every font file's bytes once and one entry
// per face. Built once from a font manifest, then shared read-only.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strandel::text {

using FontBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct FaceEntry {
  std::string family;  // lower-cased
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // inclusive code points
  std::size_t font = 0;  // index into FontBook::fonts
  std::uint16_t weight = 400;
  bool italic = false;
};

struct FontBook {
  std::vector<FontBytes> fonts;
  std::vector<FaceEntry> faces;
  float text_contrast = 0.2f;
  float text_gamma = 1.2f;

  // Gives a font file's bytes by the manifest's file name, or nothing.
  using Loader = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view file)>;

  // Errors: "font-manifest: ...", "font ontbreekt: {file}", "geen geldig font: {file}".
  static std::expected<FontBook, std::string> from_manifest(std::string_view manifest, const Loader& loader);
};

// True when face 0 of the bytes parses as an OpenType/TrueType font.
bool is_font(const std::vector<std::uint8_t>& bytes);

}  // namespace strandel::text
