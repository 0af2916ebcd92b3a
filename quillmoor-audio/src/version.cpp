/*
 * Gives the library's name as a string literal, not to be freed.
 */
#include "quillmoor/audio/version.h"

namespace quillmoor::audio {
const char* library_name() { return "quillmoor-audio"; }
}  // namespace quillmoor::audio
