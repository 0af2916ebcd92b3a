#pragma once

namespace quillmoor::audio {
const char* library_name();
}  // namespace quillmoor::audio
