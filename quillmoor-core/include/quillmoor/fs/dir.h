#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Confined file access: every name is resolved below an open folder handle and
// can never reach outside it. Failures carry the errno value; callers turn it
// into their own error.
namespace quillmoor::confined {

template <class T>
using SysResult = std::expected<T, int>;

// An owned file descriptor, closed when dropped.
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept;
  // Closes now; returns the errno of close or 0.
  int close() noexcept;

 private:
  int fd_ = -1;
};

class Listing;

// An open folder. Copies share the one descriptor, which closes with the last copy.
class Dir {
 public:
  Dir() = default;

  // Opens an absolute folder path whose every component must be a real folder
  // (no symbolic link anywhere on the way).
  static SysResult<Dir> open_exact(const std::filesystem::path& absolute);
  // Adopts an open folder descriptor.
  static Dir adopt(File folder);

  bool valid() const noexcept { return handle_ && handle_->valid(); }
  int fd() const noexcept { return handle_ ? handle_->fd() : -1; }

  // openat2 below this folder: absolute names, ".." above it, absolute links
  // and links that climb out fail; "/proc" style magic links never resolve.
  // `no_symlinks` refuses every link on the way.
  SysResult<File> open_beneath(std::string_view relative, int flags, mode_t mode = 0,
                               bool no_symlinks = false) const;
  // A sub-folder ("." for this one) as a new handle.
  SysResult<Dir> open_dir(std::string_view relative, bool no_symlinks = false) const;
  // A regular file, opened without blocking on a pipe or adopting a terminal:
  // anything but a regular file is refused with EACCES after the open.
  SysResult<File> open_regular(std::string_view relative, int access = 0) const;

  // Single-name operations in this folder; a name holding "/" is refused with
  // EINVAL so that no path is ever walked by these calls. Return 0 or errno.
  int make_dir(std::string_view name, mode_t mode) const;
  int link(std::string_view from, std::string_view to) const;
  int rename_noreplace(std::string_view from, std::string_view to) const;
  int unlink(std::string_view name, bool directory = false) const;
  SysResult<struct stat> stat_nofollow(std::string_view name) const;
  // Flushes the folder itself so new names survive a crash.
  int sync() const;
  // Whether this folder's file system keeps its names on a device of this
  // machine, so that a lookup below it waits at most for that device; false
  // for network and user-space (FUSE) file systems and whatever is unknown.
  bool on_local_device() const;

  // The entries of this folder, without "." and "..".
  SysResult<Listing> list() const;

 private:
  explicit Dir(std::shared_ptr<File> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<File> handle_;
};

// A folder listing (fdopendir); holds one descriptor of its own.
class Listing {
 public:
  // `type` is the listing's DT_* kind; DT_UNKNOWN where the file system does not say.
  struct Entry {
    std::string name;
    unsigned char type;
  };

  // Lists an open folder descriptor, which the listing takes over.
  static SysResult<Listing> adopt(File folder);

  Listing(Listing&& other) noexcept;
  Listing& operator=(Listing&& other) noexcept;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing();

  // The next entry, none at the end, or the errno of a failed read.
  SysResult<std::optional<Entry>> next();
  // The listed folder's descriptor, for single-name look-ups beside the listing.
  int fd() const noexcept;
  // The entry's kind as a DT_* value: the listing's own, or where it reports
  // none, the entry's own kind read without following a link (DT_UNKNOWN
  // when even that fails).
  unsigned char kind(const Entry& entry) const;

 private:
  friend class Dir;
  explicit Listing(void* stream) : stream_(stream) {}
  void* stream_ = nullptr;  // DIR*
};

}  // namespace quillmoor::confined
