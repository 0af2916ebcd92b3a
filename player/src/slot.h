#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "decode/decoder.h"
#include "gpu/compositor.h"
#include "platform/event_loop.h"

namespace player {

// What the frame loop keeps for one source of one clip.
struct Slot {
  std::optional<decode::Decoder> decoder;  // video sources that resolved
  bool running = false;                    // positioned for playback
  std::optional<std::string> identity;     // what the texture holds (stills, compositions, cards)
  std::optional<gpu::LayerTex> texture;
  platform::Clock::time_point last_use{};
};

// The slot table's key: clip id, U+001F, source name.
inline std::string slot_key(std::string_view clip_id, std::string_view source) {
  std::string key(clip_id);
  key += '\x1f';
  key += source;
  return key;
}

}  // namespace player
