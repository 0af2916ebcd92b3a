#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmoor::pictures {

// Camera RAW extensions, in the order the pictures status lists them.
inline constexpr std::array<std::string_view, 24> kRawExtensions = {
    "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "dng", "raf", "rw2", "orf",
    "pef", "srw", "kdc", "dcr", "x3f", "3fr", "fff", "iiq", "mrw", "erf", "mef", "mos"};

// The final component's extension with ASCII letters lowered; empty when it
// has none (a name that only begins with "." has none) or it is not UTF-8.
std::string ext(const std::filesystem::path& path);

// Whether the extension names a camera RAW file.
bool is_raw(const std::filesystem::path& path);

// Whether the extension names a photo or RAW picture file.
bool extension(const std::filesystem::path& path);

}  // namespace quillmoor::pictures
