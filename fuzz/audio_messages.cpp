// Audio socket messages: reading one and the checks before the engine.
#include "harness.h"
#include "quillmoor/audio_service/commands.h"

QUILLMOOR_FUZZ_ENTRY {
  auto request = quillmoor::audio_protocol::Request::deserialize(fuzz::text(data, size));
  if (request) quillmoor::audio_protocol::validate(*request);
  return 0;
}
