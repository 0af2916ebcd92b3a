// Picture edit stacks: the checks on a page's stack.
#include "harness.h"
#include "quillmoor/pictures/stack.h"

QUILLMOOR_FUZZ_ENTRY {
  const auto text = fuzz::text(data, size);
  const auto stack = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!stack.is_discarded()) quillmoor::picture_stack::validate(stack);
  return 0;
}
