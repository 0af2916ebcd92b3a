#include "quillmoor/core/config.h"

#include <cstdlib>

namespace quillmoor {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::expected<std::filesystem::path, std::string> settings_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected<std::string>("Missing app settings directory");
  return std::filesystem::path(home) / "Library/Application Support" / "Tarnwick Quillmoor";
}

Config Config::create(std::filesystem::path data_dir, bool dev) {
  Config config;
  config.data_dir = std::move(data_dir);
  config.ffmpeg_dir = env_path("QUILLMOOR_FFMPEG_DIR");
  config.pictures_helper = env_path("QUILLMOOR_PICTURES_HELPER");
  config.pictures_script = env_path("QUILLMOOR_PICTURES_SCRIPT");
  config.raw_binary = env_path("QUILLMOOR_RAW_BINARY");
  config.dev = dev;
  return config;
}

}  // namespace quillmoor
