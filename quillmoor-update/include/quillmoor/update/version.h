#pragma once

namespace quillmoor::update {
const char* library_name();
}  // namespace quillmoor::update
