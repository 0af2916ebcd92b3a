#pragma once

#include <sodium.h>

namespace quillmoor::update {

// sodium_init is idempotent and thread-safe; it fails only without a usable
// random source, and then no signature is trusted.
inline bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace quillmoor::update
