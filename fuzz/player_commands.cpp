// Player commands a page sends: reading and the checks before the player.
#include "harness.h"
#include "quillmoor/player/commands.h"

QUILLMOOR_FUZZ_ENTRY {
  auto command = quillmoor::player_commands::parse(fuzz::text(data, size));
  if (command) quillmoor::player_commands::validate(*command);
  return 0;
}
