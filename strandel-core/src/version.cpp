/*
 * Gives the library's name as a string with static lifetime.
 */
#include "strandel/version.h"

namespace strandel {
const char* library_name() { return "strandel-core"; }
}  // namespace strandel
