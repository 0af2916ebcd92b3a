// Clip-tag edits: reading, the rules and the merge into an empty entry.
#include "harness.h"
#include "quillmoor/grants/tags.h"

QUILLMOOR_FUZZ_ENTRY {
  auto edit = quillmoor::tags::parse_edit(fuzz::text(data, size));
  if (edit && quillmoor::tags::validate(*edit)) quillmoor::tags::merge(std::nullopt, *edit);
  return 0;
}
