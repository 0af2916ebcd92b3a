/*
 * Works on folders through open descriptors instead of repeated path lookups. Openings below a
 * folder go through openat2, where the kernel itself refuses a path that leaves the folder; calls
 * that create, link, rename or remove take a single name relative to the same descriptor. A Dir
 * holds its descriptor through a shared pointer, while a File or a Listing owns one alone and
 * closes it when destroyed. Failed openings and changes come back as errno values, with 0 for
 * success where a plain int is returned.
 */
#include "quillmoor/fs/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quillmoor::confined {

namespace {

// A NUL is refused because the system calls take C strings: "a\0b" would silently act on "a".
bool single_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

SysResult<File> openat2_file(int dirfd, const std::string& path, int flags, mode_t mode,
                             std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // Unlike openat, which ignores it, openat2 fails with EINVAL when a mode is given for an open
  // that creates nothing.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  // The kernel asks for a retry when a rename raced the confined walk; a few
  // tries are enough, a folder under constant renaming is refused.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return File(static_cast<int>(fd));
    // Attempts 0 to 15 may be repeated, so the call is made at most 17 times before its error is
    // returned.
    if ((errno == EINTR || errno == EAGAIN) && attempt < 16) continue;
    return std::unexpected(errno);
  }
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  // Without this test, moving a File onto itself would close its descriptor.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

File::~File() { close(); }

int File::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int File::close() noexcept {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Cleared even when close fails: Linux has usually freed the number by then, and a second close
  // could hit a descriptor opened since. A repeated call returns 0.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

SysResult<Dir> Dir::open_exact(const std::filesystem::path& absolute) {
  const std::string& text = absolute.native();
  if (text.empty() || text.front() != '/' || has_nul(text)) return std::unexpected(EINVAL);
  // Symbolic links are refused in every component, not just the last, so the folder opened is the
  // one the text spells out.
  auto file = openat2_file(AT_FDCWD, text, O_RDONLY | O_DIRECTORY, 0,
                           RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (!file) return std::unexpected(file.error());
  return adopt(std::move(*file));
}

Dir Dir::adopt(File folder) { return Dir(std::make_shared<File>(std::move(folder))); }

SysResult<File> Dir::open_beneath(std::string_view relative, int flags, mode_t mode,
                                  bool no_symlinks) const {
  if (!valid()) return std::unexpected(EBADF);
  if (relative.empty() || has_nul(relative)) return std::unexpected(EINVAL);
  // An absolute path, or a ".." or link that climbs out, is refused, while "a/../b" may pass
  // because it stays inside. Links that remain beneath the folder are followed unless no_symlinks
  // is set.
  std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (no_symlinks) resolve |= RESOLVE_NO_SYMLINKS;
  return openat2_file(fd(), std::string(relative), flags, mode, resolve);
}

SysResult<Dir> Dir::open_dir(std::string_view relative, bool no_symlinks) const {
  auto file = open_beneath(relative, O_RDONLY | O_DIRECTORY, 0, no_symlinks);
  if (!file) return std::unexpected(file.error());
  return adopt(std::move(*file));
}

SysResult<File> Dir::open_regular(std::string_view relative, int access) const {
  // O_NONBLOCK keeps a named pipe from stalling the open; it is cleared again
  // once the file is known to be regular.
  auto file = open_beneath(relative, access | O_NONBLOCK | O_NOCTTY);
  if (!file) return file;
  struct stat st{};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(errno);
  // Folders, pipes and devices end here; the File closes its descriptor on this and the other
  // early returns.
  if (!S_ISREG(st.st_mode)) return std::unexpected(EACCES);
  int fl = ::fcntl(file->fd(), F_GETFL);
  if (fl < 0 || ::fcntl(file->fd(), F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return file;
}

int Dir::make_dir(std::string_view name, mode_t mode) const {
  if (!single_name(name)) return EINVAL;
  return ::mkdirat(fd(), std::string(name).c_str(), mode) == 0 ? 0 : errno;
}

int Dir::link(std::string_view from, std::string_view to) const {
  if (!single_name(from) || !single_name(to)) return EINVAL;
  return ::linkat(fd(), std::string(from).c_str(), fd(), std::string(to).c_str(), 0) == 0 ? 0 : errno;
}

int Dir::rename_noreplace(std::string_view from, std::string_view to) const {
  if (!single_name(from) || !single_name(to)) return EINVAL;
  // The kernel checks for an existing target and renames in one step, so no other process can
  // create the target in between; an existing one gives EEXIST.
  return ::renameat2(fd(), std::string(from).c_str(), fd(), std::string(to).c_str(),
                     RENAME_NOREPLACE) == 0
             ? 0
             : errno;
}

int Dir::unlink(std::string_view name, bool directory) const {
  if (!single_name(name)) return EINVAL;
  // The flag must fit the entry: a folder needs AT_REMOVEDIR and must be empty, and anything else
  // fails with it.
  return ::unlinkat(fd(), std::string(name).c_str(), directory ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

SysResult<struct stat> Dir::stat_nofollow(std::string_view name) const {
  if (!single_name(name)) return std::unexpected(EINVAL);
  struct stat st{};
  if (::fstatat(fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(errno);
  return st;
}

int Dir::sync() const { return ::fsync(fd()) == 0 ? 0 : errno; }

// A failed query or an unlisted type counts as not local, so network file systems such as NFS give
// false.
bool Dir::on_local_device() const {
  struct statfs st{};
  if (::fstatfs(fd(), &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    // ext2 and ext3 share this number, so they count as local too.
    case EXT4_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case 0x7366746eUL:  // ntfs3
    case 0x2fc12fc1UL:  // zfs
    case 0xca451a4eUL:  // bcachefs
      return true;
    default:
      return false;
  }
}

SysResult<Listing> Dir::list() const {
  // The listing gets its own descriptor so that its read position is not
  // shared with other users of this handle.
  auto own = open_beneath(".", O_RDONLY | O_DIRECTORY);
  if (!own) return std::unexpected(own.error());
  return Listing::adopt(std::move(*own));
}

SysResult<Listing> Listing::adopt(File folder) {
  DIR* stream = ::fdopendir(folder.fd());
  if (stream == nullptr) return std::unexpected(errno);
  // After success the stream owns the descriptor and closedir closes it, so the File must let go.
  // On failure the File still owns it and closes it.
  folder.release();
  return Listing(stream);
}

// Some file systems leave the type unknown in the entry, and only then is the extra stat made.
// Links are reported as links, and an entry that has vanished stays DT_UNKNOWN.
unsigned char Listing::kind(const Entry& entry) const {
  if (entry.type != DT_UNKNOWN) return entry.type;
  if (!single_name(entry.name)) return DT_UNKNOWN;
  struct stat st{};
  if (::fstatat(fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return IFTODT(st.st_mode);
}

Listing::Listing(Listing&& other) noexcept : stream_(other.stream_) { other.stream_ = nullptr; }

Listing& Listing::operator=(Listing&& other) noexcept {
  if (this != &other) {
    if (stream_) ::closedir(static_cast<DIR*>(stream_));
    stream_ = other.stream_;
    other.stream_ = nullptr;
  }
  return *this;
}

Listing::~Listing() {
  if (stream_) ::closedir(static_cast<DIR*>(stream_));
}

// The descriptor still belongs to the stream, so callers must not close it.
int Listing::fd() const noexcept { return stream_ ? ::dirfd(static_cast<DIR*>(stream_)) : -1; }

SysResult<std::optional<Listing::Entry>> Listing::next() {
  if (!stream_) return std::unexpected(EBADF);
  for (;;) {
    // readdir returns null both at the end and on failure and sets errno only for the latter, so
    // an old value must be cleared first. The end is returned as an empty optional, not as an
    // error.
    errno = 0;
    dirent* ent = ::readdir(static_cast<DIR*>(stream_));
    if (ent == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      return std::optional<Entry>();
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    return std::optional<Entry>(Entry{std::string(name), ent->d_type});
  }
}

}  // namespace quillmoor::confined
