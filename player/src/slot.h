#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "decode/decoder.h"
#include "gpu/compositor.h"
#include "images/rgba.h"
#include "platform/event_loop.h"

namespace player {

// What a frame loop keeps for one source of one clip, the window's and the
// export's alike. The window's loop draws from `texture`; the export's hands
// its pictures to a stage that keeps the textures by slot key, and holds the
// newest decoded picture until the stage needs it.
struct Slot {
  std::optional<decode::Decoder> decoder;  // video sources that resolved
  std::optional<std::string> identity;     // what the texture holds (stills, compositions, cards)
  // The window's loop.
  bool running = false;  // positioned for playback
  std::optional<gpu::LayerTex> texture;
  platform::Clock::time_point last_use{};
  // The export's loop: a frame that goes straight to the encoder is never uploaded.
  std::optional<decode::Frame> latest;
  bool uploaded = true;
  // The export's loop: a still as uploaded, for frames drawn on the processor.
  images::SharedRgba picture;
};

// The slot table's key: clip id, U+001F, source name.
inline std::string slot_key(std::string_view clip_id, std::string_view source) {
  std::string key(clip_id);
  key += '\x1f';
  key += source;
  return key;
}

}  // namespace player
