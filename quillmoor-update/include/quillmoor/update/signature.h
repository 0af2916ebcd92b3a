#pragma once

#include <string>
#include <string_view>

#include "quillmoor/update/outcome.h"

namespace quillmoor::update {

// Key and signature texts are the base64 of the files as minisign writes
// them. Trims white space, then requires canonical padded standard base64
// whose bytes are UTF-8. Messages: "Invalid signature encoding",
// "Invalid signature text".
Outcome<std::string> decode(std::string_view text);

// Checks a prehashed minisign signature of `data` and its global signature
// over the trusted comment. The legacy unhashed form is refused.
Outcome<void> verify(std::string_view data, std::string_view signature, std::string_view public_key);

// Requires the signature's trusted comment line to carry exactly one
// TAB-separated "version:" field and that it equals `expected`.
Outcome<void> signed_version(std::string_view signature, std::string_view expected);

}  // namespace quillmoor::update
