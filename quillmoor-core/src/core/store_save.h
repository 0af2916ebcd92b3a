#pragma once

// Store::save with its one test seam. Private to the library.

#include <filesystem>
#include <functional>

#include "quillmoor/core/store.h"

namespace quillmoor {

// What Store::save does; `sync_folder`, when given, stands in for fsync(2)
// of the settings folder after the rename (tests only).
Status save_store(const Store& store, const std::filesystem::path& data_dir,
                  const std::function<int(int)>& sync_folder);

}  // namespace quillmoor
