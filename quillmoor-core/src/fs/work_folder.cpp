#include "quillmoor/fs/work_folder.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <system_error>

namespace quillmoor {
namespace fsys = std::filesystem;

Result<std::uint64_t> existing_temp_bytes(const fsys::path& folder, int depth) {
  if (depth > 4) return fail(Error::storage());
  std::error_code ec;
  fsys::directory_iterator it(folder, ec);
  if (ec) return fail(Error::storage());
  std::uint64_t total = 0;
  auto add = [&total](std::uint64_t n) {
    total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                  : total + n;
  };
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::storage());
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) return fail(Error::storage());
    if (S_ISDIR(st.st_mode)) {
      auto inner = existing_temp_bytes(it->path(), depth + 1);
      if (!inner) return inner;
      add(*inner);
    } else {
      add(static_cast<std::uint64_t>(st.st_size));
    }
  }
  if (ec) return fail(Error::storage());
  return total;
}

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string random_name(std::string_view prefix) {
  std::string name(prefix);
  for (int i = 0; i < 6; ++i) name += kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)];
  return name;
}

fsys::path lock_path_of(const fsys::path& folder) {
  auto p = folder;
  p += ".lock";
  return p;
}

bool is_work_folder_name(const std::string& name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

Result<WorkFolder> WorkFolder::create(const fsys::path& parent, std::string_view prefix) {
  if (sodium_init() < 0) return fail(Error::storage());
  for (int attempt = 0; attempt < 64; ++attempt) {
    const fsys::path folder = parent / random_name(prefix);
    // The lock exists and is held before the folder does, so a concurrent
    // clean-up never sees a live folder without its lock.
    const int fd = ::open(lock_path_of(folder).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(Error::storage());
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (::mkdir(folder.c_str(), 0777) != 0) {
      const int err = errno;
      ::unlink(lock_path_of(folder).c_str());
      ::close(fd);
      if (err == EEXIST) continue;
      return fail(Error::storage());
    }
    return WorkFolder(folder, fd);
  }
  return fail(Error::storage());
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)), lock_fd_(other.lock_fd_) {
  other.lock_fd_ = -1;
  other.path_.clear();
}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    lock_fd_ = other.lock_fd_;
    other.lock_fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

WorkFolder::~WorkFolder() { remove(); }

bool WorkFolder::remove() {
  if (lock_fd_ < 0) return true;
  std::error_code ec;
  fsys::remove_all(path_, ec);
  const bool gone = !ec && !fsys::exists(fsys::symlink_status(path_, ec));
  if (gone) ::unlink(lock_path_of(path_).c_str());
  ::close(lock_fd_);
  lock_fd_ = -1;
  return gone;
}

void remove_stale_work_folders(const fsys::path& parent, std::string_view prefix) {
  std::error_code ec;
  fsys::directory_iterator it(parent, ec);
  if (ec) return;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!is_work_folder_name(name, prefix) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    const fsys::path lock = lock_path_of(it->path());
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // No lock at all: left behind by an interrupted clean-up.
      if (errno == ENOENT) fsys::remove_all(it->path(), ec);
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rm;
      fsys::remove_all(it->path(), rm);
      if (!rm) ::unlink(lock.c_str());
    }
    ::close(fd);
  }
}

}  // namespace quillmoor
