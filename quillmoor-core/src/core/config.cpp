#include "quillmoor/core/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quillmoor {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

constexpr const char* kFolderName = "Tarnwick Quillmoor";

// Creates the missing levels of `folder` owner-only, as the XDG rules ask
// of a data home that does not exist yet.
bool make_levels(const std::filesystem::path& folder) {
  std::filesystem::path level;
  for (const auto& part : folder) {
    level /= part;
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> settings_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected<std::string>("Missing app settings directory");
  // A relative or empty XDG_DATA_HOME is to be ignored.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const std::filesystem::path base = data_home != nullptr && data_home[0] == '/'
                                         ? std::filesystem::path(data_home)
                                         : std::filesystem::path(home) / ".local/share";
  const auto dir = base / kFolderName;
  const auto earlier = std::filesystem::path(home) / "Library/Application Support" / kFolderName;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return dir;
  std::error_code ec;
  if (!std::filesystem::is_directory(earlier, ec)) return dir;
  // The folder an earlier build kept at the macOS place moves here once; when
  // it cannot be moved (another file system, no rights) it stays in use where
  // it is, so no pairing or grant is ever left behind.
  if (make_levels(base) && ::rename(earlier.c_str(), dir.c_str()) == 0) return dir;
  // Another instance may have moved it a moment ago.
  if (std::filesystem::is_directory(dir, ec)) return dir;
  return earlier;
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
