#pragma once

#include <string>

#include "quillmoor/core/error.h"
#include "quillmoor/fs/dir.h"

namespace quillmoor::proxy {

// The revision of an open source: the SHA-256 of "size:mtime-in-nanoseconds".
// Only the metadata counts; the file's position and content are untouched.
// A file whose times cannot be read, or lie before 1970, is refused.
Result<std::string> version(const confined::File& file);

}  // namespace quillmoor::proxy
