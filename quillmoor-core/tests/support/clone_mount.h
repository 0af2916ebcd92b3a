#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/run_command.h"

namespace quillmoor::test {

// A small file system that clones files (btrfs, else XFS), made in a sparse
// file inside `folder` and mounted there, for the paths that only such a file
// system takes. Where this machine cannot make one (not root, no mkfs, no
// loop device), `path()` is empty and `reason()` says why.
class CloneMount {
 public:
  explicit CloneMount(const std::filesystem::path& folder) {
    if (::geteuid() != 0) {
      reason_ = "mounting a file system that clones needs root";
      return;
    }
    const auto image = folder / "clones.img";
    const auto point = folder / "clones";
    std::filesystem::create_directories(point);
    const std::string quoted_image = "'" + image.string() + "'";
    const std::string quoted_point = "'" + point.string() + "'";
    for (const char* mkfs : {"mkfs.btrfs -q", "mkfs.xfs -q -m reflink=1"}) {
      std::filesystem::remove(image);
      const auto made = testing::run_command("truncate -s 320M " + quoted_image + " && " + mkfs + " " +
                                             quoted_image + " 2>&1 && mount -o loop " + quoted_image + " " +
                                             quoted_point + " 2>&1");
      if (made.exit_code == 0) {
        path_ = point;
        return;
      }
      reason_ += std::string(reason_.empty() ? "" : "; ") + mkfs + ": " + made.out;
    }
    std::filesystem::remove(image);
  }
  ~CloneMount() {
    if (path_.empty()) return;
    if (testing::run_command("umount '" + path_.string() + "' 2>&1").exit_code != 0)
      testing::run_command("umount -l '" + path_.string() + "' 2>&1");
  }
  CloneMount(const CloneMount&) = delete;
  CloneMount& operator=(const CloneMount&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::filesystem::path path_;
  std::string reason_;
};

}  // namespace quillmoor::test
