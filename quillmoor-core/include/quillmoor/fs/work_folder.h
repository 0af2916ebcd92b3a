#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "quillmoor/base/error.h"

namespace quillmoor {

// The bytes under a working folder of the app: every entry's own length,
// links not followed, at most four levels of sub-folders; the sum saturates.
// Any failure (a missing folder too) is the storage error.
Result<std::uint64_t> existing_temp_bytes(const std::filesystem::path& folder, int depth = 0);

inline constexpr std::string_view kWorkFolderPrefix = ".tmp";

// A private working folder `prefix` + six letters and digits inside `parent`.
// While it lives, an exclusive lock on the folder itself tells every other
// instance of the app that it is in use; the lock goes with the process, so
// a folder whose owner died is a leftover. Dropping it removes the folder
// with everything in it.
class WorkFolder {
 public:
  static Result<WorkFolder> create(const std::filesystem::path& parent, std::string_view prefix = kWorkFolderPrefix);

  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&& other) noexcept;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder();

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now; false when something of it stayed on disk (the
  // lock is then released, so a later start may clean it up).
  bool remove();

 private:
  WorkFolder(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;  // the folder's own descriptor, locked
};

// Removes every live work folder with what it holds. The program calls it as
// it ends without unwinding its threads, once its child programs are gone, so
// that no half-made work file stays in the settings folder until a later start.
void remove_work_folders();

// Removes the `prefix` folders under `parent` that no live WorkFolder holds:
// leftovers of a run that never cleaned up (a crash). Folders of another
// running instance are kept because their locks are held. The "<name>.lock"
// files that earlier versions kept beside their folders go too, unless held.
// Best effort: what cannot be removed stays and is counted by
// existing_temp_bytes.
void remove_stale_work_folders(const std::filesystem::path& parent, std::string_view prefix = kWorkFolderPrefix);

}  // namespace quillmoor
