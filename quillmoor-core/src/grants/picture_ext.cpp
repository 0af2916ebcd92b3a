#include "quillmoor/grants/picture_ext.h"

#include <algorithm>

#include "quillmoor/core/utf8.h"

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
  if (ext.size() < 2 || !valid_utf8(ext)) return {};
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return ext;
}

bool is_raw(const std::filesystem::path& path) { return listed(kRawExtensions, ext(path)); }

bool extension(const std::filesystem::path& path) {
  const std::string e = ext(path);
  return listed(kRawExtensions, e) || listed(kPhotoExtensions, e);
}

}  // namespace quillmoor::pictures
