#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"
#include "quillmoor/grants/records.h"

namespace quillmoor::tags {

inline constexpr std::size_t kMaxEntries = 2048;
inline constexpr std::size_t kMaxStoredBytes = 8'388'608;

// A page's change to one clip's tags. Absent parts leave the stored ones.
struct Edit {
  std::string file;
  std::uint64_t revision = 0;
  std::optional<nlohmann::ordered_json> ai_tags;  // an array of texts; null reads as absent
  // Absent: unchanged; holding nothing: store null; holding text: store it.
  std::optional<std::optional<std::string>> ai_kind;
  std::optional<nlohmann::ordered_json> shots;  // an array; null reads as absent
};

// The strict reader of an edit body (an object, or the fields as an array in
// order); every refusal is 400 "Invalid clip tags".
Result<Edit> read_edit(const nlohmann::ordered_json& body);
Result<Edit> parse_edit(std::string_view body);

// The limits of one edit, checked before anything is looked up.
Status validate(const Edit& edit);

// The key of one clip's tags: SHA-256 of origin, grant id and media name.
std::string key(std::string_view origin, std::string_view grant_id, std::string_view name);

// The stored data after an edit: the old data with the edit's parts set.
nlohmann::ordered_json merge(const std::optional<Entry>& stored, const Edit& edit);

// Whether the whole map fits the store's limits (entry count, compact size).
bool within_quota(const std::map<std::string, Entry>& entries);

}  // namespace quillmoor::tags
