#include "quillmoor/grants/picture_ext.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace quillmoor::pictures {

namespace {

constexpr std::array<std::string_view, 33> kPictureExtensions = {
    "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "srw", "dng",  "raf",
    "rw2", "orf", "pef", "kdc", "dcr", "x3f", "3fr", "fff", "iiq", "mrw",  "erf",
    "mef", "mos", "jpeg", "heic", "heif", "webp", "tiff", "avif", "jpg", "png", "tif"};

}  // namespace

bool extension(const std::filesystem::path& path) {
  std::string ext = path.filename().extension().native();
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(kPictureExtensions.begin(), kPictureExtensions.end(), ext) != kPictureExtensions.end();
}

}  // namespace quillmoor::pictures
