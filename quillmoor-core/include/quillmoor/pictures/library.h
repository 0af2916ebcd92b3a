#pragma once

// The objects a page sees of picture libraries: a library (one linked folder
// grant) and one file of its listing.

#include <nlohmann/json.hpp>

#include "quillmoor/grants/grants.h"

namespace quillmoor::pictures {

// {"addedAt": null, "dir", "id", "name"}: "name" is the folder's last
// component, "Pictures" when it has none or it is not UTF-8.
nlohmann::json library(const Grant& grant);

// One entry of a folder's picture scan as a library lists it:
// {"ext", "isRaw", "mtime", "name", "relPath", "size"}.
nlohmann::json file_entry(const nlohmann::json& scanned);

}  // namespace quillmoor::pictures
