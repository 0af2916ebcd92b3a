#pragma once

namespace strandel {
const char* library_name();
}  // namespace strandel
