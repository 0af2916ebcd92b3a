#pragma once

#include <filesystem>

namespace quillmoor::pictures {

// Whether the final component's extension (ASCII case ignored) names a photo
// or RAW picture file; false without an extension.
bool extension(const std::filesystem::path& path);

}  // namespace quillmoor::pictures
