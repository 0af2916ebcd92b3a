#pragma once

#include <string_view>

namespace quillmoor::audio_params {

// Whether a page may send `name` to an effect (kind "eq", "compressor",
// "delay", "reverb") or to an instrument of a synthesizer kind. Exact bytes,
// case included; every other kind is refused.
bool allowed(std::string_view kind, std::string_view name);

}  // namespace quillmoor::audio_params
