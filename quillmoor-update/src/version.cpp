/*
 * Returns the library's name as a string literal with static lifetime.
 */
#include "quillmoor/update/version.h"

namespace quillmoor::update {
const char* library_name() { return "quillmoor-update"; }
}  // namespace quillmoor::update
