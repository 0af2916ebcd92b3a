#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace quillmoor {

// A persisted folder grant, as kept in the "grants" array of "state.json".
struct GrantRecord {
  std::string id;                 // 64 lowercase hex digits
  std::string origin;             // the web origin holding the grant
  std::filesystem::path path;     // canonical absolute folder path when granted
  bool writable = false;

  friend bool operator==(const GrantRecord&, const GrantRecord&) = default;
};

// A persisted picked-file grant, as kept in the "files" array of "state.json".
struct FileRecord {
  std::string id;
  std::string origin;
  std::filesystem::path path;     // canonical absolute file path when picked

  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

namespace tags {
// One stored clip-tag entry, kept in the "tags" object under its clip-tag key.
struct Entry {
  std::uint64_t revision = 0;
  nlohmann::ordered_json data;

  friend bool operator==(const Entry&, const Entry&) = default;
};
}  // namespace tags

}  // namespace quillmoor
