#pragma once

#include <string>
#include <string_view>

#include "quillmoor/base/error.h"

namespace quillmoor::media {

// Percent-decodes a raw URL path segment or query value into a file name.
Result<std::string> decode_file(std::string_view raw);

}  // namespace quillmoor::media
