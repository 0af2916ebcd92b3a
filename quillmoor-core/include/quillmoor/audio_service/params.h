#pragma once

#include <span>
#include <string_view>

namespace quillmoor::audio_params {

// Whether a page may send `name` to an effect (kind "eq", "compressor",
// "delay", "reverb") or to an instrument of a synthesizer kind. Exact bytes,
// case included; every other kind is refused.
bool allowed(std::string_view kind, std::string_view name);

// The names `allowed` admits for `kind`, sorted; empty for an unknown kind.
std::span<const std::string_view> names(std::string_view kind);

}  // namespace quillmoor::audio_params
