/*
 * Tells from a file's name alone whether it is a picture: the ending is cut off, lowered and
 * looked up in the raw and photo lists, and the file itself is never opened.
 */
#include "quillmoor/grants/picture_ext.h"

#include <algorithm>

#include "strandel/text/encoding.h"

namespace quillmoor::pictures {

namespace {

constexpr std::array<std::string_view, 9> kPhotoExtensions = {"jpeg", "jpg",  "png",  "tiff", "tif",
                                                              "webp", "heic", "heif", "avif"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view ext) {
  return !ext.empty() && std::find(list.begin(), list.end(), ext) != list.end();
}

}  // namespace

std::string ext(const std::filesystem::path& path) {
  std::string ext = path.filename().extension().native();
  // A name that ends in a dot, such as "clip.", yields just ".", which counts as no ending.
  if (ext.size() < 2 || !strandel::text::valid_utf8(ext)) return {};
  return strandel::text::ascii_lower(std::string_view(ext).substr(1));
}

bool is_raw(const std::filesystem::path& path) { return listed(kRawExtensions, ext(path)); }

bool extension(const std::filesystem::path& path) {
  const std::string e = ext(path);
  return listed(kRawExtensions, e) || listed(kPhotoExtensions, e);
}

}  // namespace quillmoor::pictures
