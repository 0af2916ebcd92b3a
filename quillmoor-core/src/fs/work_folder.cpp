#include "quillmoor/fs/work_folder.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <mutex>
#include <vector>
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

// Opens a folder itself, so that its lock is taken on the folder's own inode.
int open_folder(const fsys::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool is_work_folder_name(const std::string& name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The folders of live WorkFolders, by their locked descriptor. Never
// destroyed: the program's last act may still read it.
struct Live {
  std::mutex mutex;
  std::map<int, fsys::path> folders;
};

Live& live() {
  static Live* all = new Live;
  return *all;
}

}  // namespace

void remove_work_folders() {
  Live& all = live();
  std::lock_guard lock(all.mutex);
  std::error_code ec;
  for (const auto& [fd, folder] : all.folders) fsys::remove_all(folder, ec);
  all.folders.clear();
}

Result<WorkFolder> WorkFolder::create(const fsys::path& parent, std::string_view prefix) {
  if (sodium_init() < 0) return fail(Error::storage());
  for (int attempt = 0; attempt < 64; ++attempt) {
    const fsys::path folder = parent / random_name(prefix);
    if (::mkdir(folder.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return fail(Error::storage());
    }
    // A clean-up elsewhere may take the new folder for a leftover before it
    // is locked here. It holds the lock until the folder is gone, so: either
    // our lock fails, or the path no longer names the folder we locked.
    const int fd = open_folder(folder);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      ::rmdir(folder.c_str());
      return fail(Error::storage());
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    struct stat locked{};
    struct stat named{};
    if (::fstat(fd, &locked) != 0 || ::lstat(folder.c_str(), &named) != 0 || locked.st_dev != named.st_dev ||
        locked.st_ino != named.st_ino) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(live().mutex);
      live().folders.insert_or_assign(fd, folder);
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
  {
    std::lock_guard lock(live().mutex);
    live().folders.erase(lock_fd_);
  }
  std::error_code ec;
  fsys::remove_all(path_, ec);
  const bool gone = !ec && !fsys::exists(fsys::symlink_status(path_, ec));
  ::close(lock_fd_);
  lock_fd_ = -1;
  return gone;
}

void remove_stale_work_folders(const fsys::path& parent, std::string_view prefix) {
  std::error_code ec;
  fsys::directory_iterator it(parent, ec);
  if (ec) return;
  std::vector<fsys::path> old_locks;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fsys::path path = it->path();
    const std::string name = path.filename().string();
    if (name.ends_with(".lock") && is_work_folder_name(name.substr(0, name.size() - 5), prefix)) {
      old_locks.push_back(path);
      continue;
    }
    if (!is_work_folder_name(name, prefix) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    const int fd = open_folder(path);
    if (fd < 0) continue;
    // Held while the folder goes, so that a new folder that happens to get
    // this name never loses its lock to this clean-up.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fsys::remove_all(path, ec);
    ::close(fd);
  }
  // Lock files of earlier versions, unless an instance of one still holds them.
  for (const auto& lock : old_locks) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(lock.c_str());
    ::close(fd);
  }
}

}  // namespace quillmoor
