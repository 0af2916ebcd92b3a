#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillmoor/base/clock.h"
#include "quillmoor/base/error.h"
#include "quillmoor/fs/dir.h"
#include "quillmoor/grants/records.h"

namespace quillmoor {

// A live picked-file grant: the record's fields and an open handle of the
// file's parent folder, through which only that one file is opened. Copies
// share the handle; the folder stays open while any copy lives.
struct FileGrant {
  std::string id;
  std::string origin;
  std::filesystem::path path;
  confined::Dir parent;

  // Reopens a record: the file must still resolve to exactly the stored
  // canonical path and open as a regular file; otherwise 403.
  static Result<FileGrant> open(FileRecord record);
  // The picked file, opened read-only by its name only, never through a link
  // at that name; 403 when it is gone or not a regular file.
  Result<confined::File> read() const;

  FileRecord record() const { return {id, origin, path}; }
};

// A pending file-pick request; not persisted.
struct PickRequest {
  std::string origin;
  std::string token_hash;
  MonoTime expires;
  std::optional<nlohmann::json> outcome;
};

namespace picks {

inline constexpr std::string_view kPrefix = "__picks__/";
inline constexpr std::size_t kMaxRequests = 16;
inline constexpr std::size_t kMaxPaths = 256;
inline constexpr std::size_t kMaxRecords = 4096;
inline constexpr auto kRequestLifetime = std::chrono::seconds(120);

// What the page gets when the user answered without a list of paths.
nlohmann::json cancelled_outcome();

// One chosen path, resolved and opened before the core's state is touched.
struct Chosen {
  std::filesystem::path canonical;
  std::string file_name;
  FileGrant grant;  // its id is filled in when the selection is committed
};

// Resolves one path the user chose: canonical form, a UTF-8 file name that
// passes the path rule, a media extension, and a file that opens as a grant.
Result<Chosen> resolve_choice(const std::filesystem::path& path, const std::string& origin);

// The pick name of a granted file.
std::string pick_name(std::string_view id, std::string_view file_name);

}  // namespace picks
}  // namespace quillmoor
