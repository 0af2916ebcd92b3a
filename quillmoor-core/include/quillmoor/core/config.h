#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmoor {

// "Tarnwick Quillmoor" in the XDG data home ($XDG_DATA_HOME when absolute,
// else HOME/.local/share). A folder of that name at the macOS place
// HOME/"Library/Application Support" is moved there once when the new one
// does not exist yet, or used where it is when it cannot be moved.
// Fails with "Missing app settings directory" when HOME is unset.
std::expected<std::filesystem::path, std::string> settings_dir();

// The app's configuration: built once, completed by the shell, moved into Core.
struct Config {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> ffmpeg_dir;
  std::optional<std::filesystem::path> player_binary;
  std::optional<std::filesystem::path> pictures_helper;
  std::optional<std::filesystem::path> pictures_script;
  std::optional<std::filesystem::path> raw_binary;
  std::chrono::seconds pairing_ttl{120};
  std::chrono::seconds ws_auth_timeout{5};
  bool dev = false;

  // Reads QUILLMOOR_FFMPEG_DIR, QUILLMOOR_PICTURES_HELPER, QUILLMOOR_PICTURES_SCRIPT
  // and QUILLMOOR_RAW_BINARY once each; a set variable is kept as given, also
  // when empty. Cannot fail.
  static Config create(std::filesystem::path data_dir, bool dev);
};

}  // namespace quillmoor
