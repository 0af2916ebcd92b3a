#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quillmoor/audio/host/audio_host.h"
#include "quillmoor/audio/mixer/state.h"

namespace quillmoor::audio {

// Mixes one interleaved buffer from the session's state. Never waits: when
// the state is busy the buffer is silent and the transport does not move.
void render_block(SharedState& shared, std::uint32_t channels, float* buffer, std::size_t length);

host::OutputCallback build_output_callback(std::shared_ptr<SharedState> shared, std::uint32_t channels);

// Takes channel 0 of each captured frame; never waits.
void capture_block(SharedState& shared, std::uint32_t channels, const float* buffer, std::size_t length);

host::InputCallback build_input_callback(std::shared_ptr<SharedState> shared, std::uint32_t channels);

}  // namespace quillmoor::audio
