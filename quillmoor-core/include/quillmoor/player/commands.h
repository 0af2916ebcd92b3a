#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"

// The checks every text command of a native player session passes before the
// session acts on it: only the link's ten commands, each with bounded members.
namespace quillmoor::player_commands {

inline constexpr double kMaxTime = 86400;
inline constexpr double kMinSide = 2;
inline constexpr double kMaxSide = 4096;
inline constexpr double kMaxPixels = 8'847'360;  // 4096 x 2160
inline constexpr std::size_t kMaxTracks = 16;
inline constexpr std::size_t kMaxClips = 1024;
inline constexpr std::size_t kMaxLogBytes = 1024;
inline constexpr std::size_t kMaxClipIdBytes = 256;
// Nesting a page's command may have; it is written again when relayed.
inline constexpr std::size_t kMaxDepth = 128;

// A page's text as a command value, in document order; anything that is not
// one strict JSON value (repeated members and nesting past kMaxDepth
// included) gives 400 "Invalid player message".
Result<nlohmann::ordered_json> parse(std::string_view text);

// Any JSON number (a missing member is null) within [low, high].
Result<double> number(const nlohmann::ordered_json& value, double low, double high);
// "width" and "height" of an object: numbers of 2 to 4096, whole, at most
// 8,847,360 pixels together.
Status dimensions(const nlohmann::ordered_json& object);
// One command; the first failing check decides. Reads only, never changes it.
Status validate(const nlohmann::ordered_json& command);

}  // namespace quillmoor::player_commands
