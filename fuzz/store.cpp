// "state.json": whatever the store reads, it writes back to the same store.
#include "harness.h"
#include "quillmoor/core/store.h"

QUILLMOOR_FUZZ_ENTRY {
  auto store = quillmoor::Store::parse(fuzz::text(data, size));
  if (!store) return 0;
  auto again = quillmoor::Store::parse(store->serialize());
  fuzz::check(again && *again == *store, "a saved store reads back equal");
  return 0;
}
