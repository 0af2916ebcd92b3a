/*
 * Builds a font book from a JSON manifest and a caller-supplied loader. read_manifest first checks
 * the whole document and turns it into plain records; from_manifest then loads the named files,
 * lets is_font try them and links each face to its font by index. The first problem ends the work
 * with an error text, so a caller gets either a complete book or none.
 */
#include "strandel/text/font_book.h"

#include <limits>
#include <map>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "strandel/strict_json.h"
#include "strandel/text/encoding.h"

namespace strandel::text {
namespace {

using Json = nlohmann::ordered_json;

struct ManifestError {
  std::string message;
};

// These words end up in error messages: an array is called a sequence and an object a map.
std::string type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

// The pointer refers into obj and is valid only as long as the parsed document. A field set to
// null counts as present and is left for the type check to reject.
std::expected<const Json*, ManifestError> required(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(ManifestError{std::string("missing field `") + key + "`"});
  return &*it;
}

ManifestError invalid(const Json& v, const char* expected) {
  return ManifestError{"invalid type: " + type_name(v) + ", expected " + expected};
}

std::expected<std::string, ManifestError> string_field(const Json& obj, const char* key) {
  auto v = required(obj, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(invalid(**v, "a string"));
  return (*v)->get<std::string>();
}

// The limit must fit in 32 bits, because the result is narrowed after the check. With a limit of
// 65535, 70000 and -1 are reported as invalid values, while a string or a fraction is an invalid
// type.
std::expected<std::uint32_t, ManifestError> unsigned_value(const Json& v, std::uint64_t max, const char* what) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    if (v.is_number_integer()) return std::unexpected(ManifestError{"invalid value: integer `" + v.dump() + "`, expected " + what});
    return std::unexpected(invalid(v, what));
  }
  const auto n = v.get<std::uint64_t>();
  if (n > max) return std::unexpected(ManifestError{"invalid value: integer `" + v.dump() + "`, expected " + what});
  return static_cast<std::uint32_t>(n);
}

struct ManifestFace {
  std::string family;
  std::uint16_t weight = 0;
  std::string style;
  std::string file;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

// Fields are checked in a fixed order and the first failure is returned, so one broken manifest
// always gives the same message. Unknown fields are ignored.
std::expected<std::vector<ManifestFace>, ManifestError> read_manifest(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) {
    const auto& e = doc.error();
    // The parser reports a byte offset; line and column are worked out from the original text.
    const auto lc = json::line_column(text, e.offset);
    std::string what;
    switch (e.kind) {
      case json::ParseError::Kind::duplicate_key: what = "duplicate field `" + e.detail + "`"; break;
      case json::ParseError::Kind::too_deep: what = "recursion limit exceeded"; break;
      case json::ParseError::Kind::bad_number: what = "number out of range"; break;
      case json::ParseError::Kind::syntax: what = "invalid JSON"; break;
    }
    return std::unexpected(ManifestError{what + " at line " + std::to_string(lc.line) + " column " +
                                         std::to_string(lc.column)});
  }
  const Json& root = *doc;
  if (!root.is_object()) return std::unexpected(invalid(root, "struct FontManifest"));
  // Optional and not kept, but if present it must be a string.
  if (const auto it = root.find("source"); it != root.end() && !it->is_string()) {
    return std::unexpected(invalid(*it, "a string"));
  }
  auto faces = required(root, "faces");
  if (!faces) return std::unexpected(faces.error());
  if (!(*faces)->is_array()) return std::unexpected(invalid(**faces, "a sequence"));
  std::vector<ManifestFace> out;
  for (const Json& f : **faces) {
    if (!f.is_object()) return std::unexpected(invalid(f, "struct FontFace"));
    ManifestFace face;
    auto family = string_field(f, "family");
    if (!family) return std::unexpected(family.error());
    face.family = std::move(*family);
    auto weight_value = required(f, "weight");
    if (!weight_value) return std::unexpected(weight_value.error());
    auto weight = unsigned_value(**weight_value, std::numeric_limits<std::uint16_t>::max(), "u16");
    if (!weight) return std::unexpected(weight.error());
    face.weight = static_cast<std::uint16_t>(*weight);
    auto style = string_field(f, "style");
    if (!style) return std::unexpected(style.error());
    face.style = std::move(*style);
    auto file = string_field(f, "file");
    if (!file) return std::unexpected(file.error());
    face.file = std::move(*file);
    auto ranges = required(f, "unicodeRange");
    if (!ranges) return std::unexpected(ranges.error());
    if (!(*ranges)->is_array()) return std::unexpected(invalid(**ranges, "a sequence"));
    for (const Json& pair : **ranges) {
      if (!pair.is_array()) return std::unexpected(invalid(pair, "a tuple of size 2"));
      // A range is exactly a first and a last code point; a longer or shorter array is an error,
      // not cut or padded.
      if (pair.size() != 2) {
        return std::unexpected(ManifestError{"invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2"});
      }
      auto first = unsigned_value(pair[0], std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!first) return std::unexpected(first.error());
      auto last = unsigned_value(pair[1], std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!last) return std::unexpected(last.error());
      face.ranges.emplace_back(*first, *last);
    }
    out.push_back(std::move(face));
  }
  return out;
}

}  // namespace

// Tries to open the first face in the data with a short-lived FreeType library of its own. The
// face is released before the library that owns it.
bool is_font(const std::vector<std::uint8_t>& bytes) {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return false;
  FT_Face face = nullptr;
  const bool ok = FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) == 0;
  if (ok) FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return ok;
}

std::expected<FontBook, std::string> FontBook::from_manifest(std::string_view manifest, const Loader& loader) {
  auto faces = read_manifest(manifest);
  if (!faces) return std::unexpected("font-manifest: " + faces.error().message);
  FontBook book;
  // Maps a file name to its index in book.fonts, so a file named by several faces is loaded and
  // checked once. A variable font listed at 400 and 700 gives one font and two faces.
  std::map<std::string, std::size_t, std::less<>> by_file;
  for (auto& face : *faces) {
    std::size_t index = 0;
    if (const auto it = by_file.find(face.file); it != by_file.end()) {
      index = it->second;
    } else {
      auto bytes = loader(face.file);
      if (!bytes) return std::unexpected("font ontbreekt: " + face.file);
      if (!is_font(*bytes)) return std::unexpected("geen geldig font: " + face.file);
      // Taken before the push, so it is the position the new font is about to get.
      index = book.fonts.size();
      book.fonts.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)));
      by_file.emplace(face.file, index);
    }
    FaceEntry entry;
    // FontSel compares against lowercased names, so the book has to store them that way.
    entry.family = ascii_lower(face.family);
    // An empty list means no restriction, so it becomes the whole Unicode range; left empty, the
    // face would never be chosen for a character.
    entry.ranges = face.ranges.empty() ? decltype(entry.ranges){{0, 0x10FFFF}} : std::move(face.ranges);
    entry.font = index;
    entry.weight = face.weight;
    // Only the exact word counts: any other style, "oblique" included, is treated as upright.
    entry.italic = face.style == "italic";
    // Manifest order is kept because it decides priority: FontSel tries later entries first.
    book.faces.push_back(std::move(entry));
  }
  return book;
}

}  // namespace strandel::text
