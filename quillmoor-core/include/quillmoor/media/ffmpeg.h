#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillmoor/core/error.h"

namespace quillmoor {

enum class Tool { ffprobe, ffmpeg };

// The demuxer forced for a media name, from the extension of its last path
// segment (ASCII case ignored); "Unsupported media format" otherwise.
Result<std::string_view> input_format(std::string_view media_name);

// The fixed head of every tool run: memory and thread caps, local protocols
// only, one forced demuxer, and the staged copy "input".
std::vector<std::string> tool_arguments(Tool tool, std::string_view demuxer,
                                        const std::vector<std::string>& operation);

// A number as a tool argument: the shortest digits that read back as the same
// double, never an exponent, no fraction part for whole numbers.
std::string decimal_argument(double value);

}  // namespace quillmoor
