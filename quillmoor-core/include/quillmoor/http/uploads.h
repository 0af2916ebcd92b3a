#pragma once

// Files a paired page sends as base64 in a JSON body, saved into the
// origin's active folder grant without overwriting anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"

namespace quillmoor {
class Core;
}

namespace quillmoor::uploads {

// The longest base64 text accepted: the padded length of exactly 128 MiB.
inline constexpr std::size_t kMaxBase64 = 178'956'972;

// Standard padded base64 with no whitespace and zero unused bits; nothing when malformed.
std::optional<std::string> decode_base64(std::string_view text);

// The bytes to save from a "data" text: a ";base64" data URL or bare base64,
// checked for size (1 byte to 128 MiB).
Result<std::string> decode_data(std::string_view text);

// The two upload bodies: {"data"} / [data] and {"filename", "base64"} /
// [filename, base64]; anything else is 400 "Invalid upload". The texts are
// moved out of the body, not copied.
Result<std::string> read_save_audio(nlohmann::ordered_json&& body);
struct SaveAsset {
  std::string filename;
  std::string base64;
};
Result<SaveAsset> read_save_asset(nlohmann::ordered_json&& body);

// Decodes base64 `data` (bare or a ";base64" data URL) and writes it as a
// new file `file_name` in the origin's active folder grant. Blocking.
Result<nlohmann::json> save_media(const Core& core, std::string_view origin, std::string_view token_hash,
                                  std::string_view file_name, std::string_view data);

// An upload once its body text arrived: the JSON, the query ("filename=" for
// an audio upload, none for an asset), the record, then save_media.
// Blocking, with the whole body in memory: it runs on the blocking pool.
Result<nlohmann::json> save(const Core& core, std::string_view origin, std::string_view token_hash, bool audio,
                            std::optional<std::string_view> query, std::string body);

}  // namespace quillmoor::uploads
