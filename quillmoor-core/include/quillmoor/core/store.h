#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmoor/base/error.h"
#include "quillmoor/grants/records.h"

namespace quillmoor {

// A paired origin as "state.json" keeps it; the token itself is never stored.
struct Client {
  std::string token_hash;
  std::optional<std::string> active_grant;
  std::map<std::string, std::string> picks;  // pick name ("__picks__/...") -> file-grant id

  friend bool operator==(const Client&, const Client&) = default;
};

// Everything the app remembers across restarts, in the order it is written.
// std::map keeps keys in ascending byte order, which is the written order.
struct Store {
  std::map<std::string, std::vector<std::string>> picture_libraries;  // origin -> grant ids
  std::map<std::string, std::string> drums;                           // origin -> grant id
  std::map<std::string, Client, std::less<>> clients;                 // origin -> client; looked up by view
  std::vector<GrantRecord> grants;
  std::vector<FileRecord> files;
  std::map<std::string, tags::Entry> tags;

  friend bool operator==(const Store&, const Store&) = default;

  static constexpr std::string_view kFileName = "state.json";

  // Creates the settings directory (mode 0700) and reads "state.json"; a
  // missing file is an empty store, any damage fails the whole load.
  static Result<Store> load(const std::filesystem::path& data_dir);
  // Writes the whole store through an exclusive temporary file, synced, then
  // renamed over "state.json" and the directory synced. On failure the old
  // file stays and no temporary file is left.
  Status save(const std::filesystem::path& data_dir) const;

  // The file's exact text, and its strict reader (one job each).
  std::string serialize() const;
  static Result<Store> parse(std::string_view text);
};

}  // namespace quillmoor
