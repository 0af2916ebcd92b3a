#pragma once

// Taking back a parked folder or file-pick request whose page no longer waits
// for it (its HTTP request went away). Private to the library.

#include <string>
#include <string_view>

namespace quillmoor {

class Core;

// Removes the request whatever its outcome, but only for the asker (the same
// origin and token hash); bumps the change counter when one went.
void withdraw_folder_request(const Core& core, const std::string& request_id, std::string_view origin,
                             std::string_view token_hash);
void withdraw_file_request(const Core& core, const std::string& request_id, std::string_view origin,
                           std::string_view token_hash);

}  // namespace quillmoor
