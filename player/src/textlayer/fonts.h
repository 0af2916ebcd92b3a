#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "strandel/text/font_book.h"

// The caption fonts the player carries inside its program, and the one
// book built from them for the whole process.
namespace player::textlayer::fonts {

struct File {
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};

// The embedded font files, sorted by name; empty when none were built in.
std::span<const File> embedded();
// The embedded manifest; empty when none was built in.
std::string_view embedded_manifest();

// A book from a manifest and a table of files looked up by exact name. A
// failure is logged once as "fonts: {}" and gives the empty book.
std::shared_ptr<const strandel::text::FontBook> build(std::string_view manifest, std::span<const File> table);

// The process's book of the embedded fonts, built on first use from any thread.
const std::shared_ptr<const strandel::text::FontBook>& book();

}  // namespace player::textlayer::fonts
