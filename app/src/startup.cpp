/*
 * Gathers what the program needs to know about itself at start: whether a flag is exactly "1",
 * where its executable lies and which companion programs belong beside it.
 */
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "quillmoor/app/lifecycle.h"

namespace quillmoor::app {

bool dev_flag(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

// Values already in config are kept, except player_binary. ffmpeg_dir needs both tools present;
// the other paths are set without looking at the disk.
void find_companions(Config& config, const std::optional<std::filesystem::path>& executable) {
  if (!executable || !executable->has_parent_path()) return;
  const auto folder = executable->parent_path();
  config.player_binary = folder / "tarnwick-quillmoor-player";
  if (!config.ffmpeg_dir) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder / "ffmpeg", ec) &&
        std::filesystem::is_regular_file(folder / "ffprobe", ec)) {
      config.ffmpeg_dir = folder;
    }
  }
  if (!config.pictures_helper) config.pictures_helper = folder / "tarnwick-quillmoor-pictures";
  if (!config.raw_binary) config.raw_binary = folder / "dcraw_emu";
}

}  // namespace quillmoor::app
