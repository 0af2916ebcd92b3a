#pragma once

// The proxy cache: lighter MP4 copies of a page's media, built one at a time
// and kept in a private folder for the life of the app.

#include <string>

#include "quillmoor/core/error.h"
#include "quillmoor/fs/dir.h"

namespace quillmoor::proxy {

// The revision of an open file: the SHA-256 of "<size>:<mtime in ns>" in
// lowercase hex. Only size and modification time count; the file's position
// is untouched. 403 when its metadata cannot be read or it dates before 1970.
Result<std::string> version(const confined::File& file);

}  // namespace quillmoor::proxy
