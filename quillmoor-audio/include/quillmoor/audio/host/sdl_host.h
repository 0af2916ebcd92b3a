#pragma once

#include <memory>

#include "quillmoor/audio/host/audio_host.h"

namespace quillmoor::audio::host {

// The desktop's audio devices through SDL2. Null when SDL finds no real
// output device (its dummy and disk drivers do not count).
std::shared_ptr<Host> make_sdl_host();

// A host without devices: every lookup answers null.
std::shared_ptr<Host> make_empty_host();

}  // namespace quillmoor::audio::host
