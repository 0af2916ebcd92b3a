#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "quillmoor/base/error.h"

namespace quillmoor {

enum class Tool { ffprobe, ffmpeg };

// The H.264 encoder that the configured ffmpeg offers: the platform's
// hardware encoder first, else libx264; `none` when it offers neither or
// could not be asked.
enum class H264Encoder { videotoolbox, libx264, none };

// Whether ffmpeg's "-encoders" listing names `encoder`: the second field of a
// line after the " ------" line.
bool encoder_listed(std::string_view listing, std::string_view encoder);

// The video codec arguments for `encoder`: "-c:v" "h264_videotoolbox" and
// `hardware_extra` (also when no encoder was found, so that the run fails as
// ffmpeg decides), or "-c:v" "libx264" "-preset" "ultrafast".
std::vector<std::string> h264_codec_arguments(H264Encoder encoder,
                                              std::initializer_list<std::string_view> hardware_extra = {});

// The demuxer forced for a media name, from the extension of its last path
// segment (ASCII case ignored); "Unsupported media format" otherwise.
Result<std::string_view> input_format(std::string_view media_name);

// The fixed head of every tool run: memory and thread caps, local protocols
// only, one forced demuxer, `before_input` (options of the input, such as a
// seek), and the staged copy "input"; then the operation.
std::vector<std::string> tool_arguments(Tool tool, std::string_view demuxer,
                                        const std::vector<std::string>& operation,
                                        const std::vector<std::string>& before_input = {});

// A number as a tool argument: the shortest digits that read back as the same
// double, never an exponent, no fraction part for whole numbers.
std::string decimal_argument(double value);

}  // namespace quillmoor
