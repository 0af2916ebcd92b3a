#pragma once

#include <string_view>

// The GLSL texts of the player's pipelines, built into the program from
// player/gpu/shaders/.
namespace player::gpu::shaders {

std::string_view rect();
std::string_view layer();

}  // namespace player::gpu::shaders
