/*
 * Unpacks a tar archive beside an installed program folder and swaps the two in one rename, so the
 * folder's name leads to a whole tree, old or new, throughout. install_archive makes a sibling
 * folder, has a worker thread extract into it, looks for the program there, flushes the file
 * system and only then exchanges the names. A failure before the exchange removes the sibling and
 * leaves the installed folder as it was. The folder is not tested against allowed_install_folder
 * here; the caller does that first.
 */
#include "quillmoor/app/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

namespace quillmoor::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInstallFailed = "Installation failed; the previous app may need restoring";

// Owns one descriptor. A negative number, as a failed open returns, counts as empty and is not
// closed, so the result of ::open can go in untested. Copies are deleted because two owners would
// close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The archive library is loaded by the first installation, not with the
// program: it and the compression libraries below it are bound at start
// otherwise, before the listeners, for a step that comes seldom if ever.
#define QUILLMOOR_ARCHIVE_CALLS(X) \
  X(archive_entry_filetype) \
  X(archive_entry_hardlink) \
  X(archive_read_data_block) \
  X(archive_read_free) \
  X(archive_read_new) \
  X(archive_read_next_header) \
  X(archive_read_open_memory) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar) \
  X(archive_write_close) \
  X(archive_write_data_block) \
  X(archive_write_disk_new) \
  X(archive_write_disk_set_options) \
  X(archive_write_finish_entry) \
  X(archive_write_free) \
  X(archive_write_header)

struct ArchiveLibrary {
#define QUILLMOOR_ARCHIVE_FIELD(name) decltype(&::name) name = nullptr;
  QUILLMOOR_ARCHIVE_CALLS(QUILLMOOR_ARCHIVE_FIELD)
#undef QUILLMOOR_ARCHIVE_FIELD
};

// Null when the library or one of its calls is missing; the install then fails.
const ArchiveLibrary* archive_library() {
  // Initialised once, even when threads arrive together, and the result is kept: a failed load
  // stays null until the process ends.
  static const ArchiveLibrary* loaded = []() -> const ArchiveLibrary* {
    void* handle = ::dlopen(QUILLMOOR_ARCHIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    auto* library = new ArchiveLibrary;
#define QUILLMOOR_ARCHIVE_BIND(name)                                              \
  library->name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (!library->name) {                                                         \
    delete library;                                                             \
    return nullptr;                                                             \
  }
    QUILLMOOR_ARCHIVE_CALLS(QUILLMOOR_ARCHIVE_BIND)
#undef QUILLMOOR_ARCHIVE_BIND
    return library;
  }();
  return loaded;
}

// A unique_ptr calls its deleter for non-null pointers only, and those came from the loaded table,
// so archive_library() cannot be null in either closer.
struct ReadCloser {
  void operator()(archive* a) const { archive_library()->archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_library()->archive_write_free(a); }
};

// Extracts into the current directory. Paths with "..", absolute paths and
// paths through a symbolic link are refused by the writer; owners are never
// set; only files, folders and symbolic links are taken.
bool extract_here(std::string_view bytes) {
  const ArchiveLibrary* lib = archive_library();
  if (!lib) return false;
  std::unique_ptr<archive, ReadCloser> in(lib->archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(lib->archive_write_disk_new());
  if (!in || !out) return false;
  lib->archive_read_support_filter_gzip(in.get());
  lib->archive_read_support_format_tar(in.get());
  // ARCHIVE_EXTRACT_PERM restores the archive's exact modes. Without it the umask applies, and 077
  // would turn 0755 into 0700.
  lib->archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_PERM);
  if (lib->archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = lib->archive_read_next_header(in.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) return false;
    const auto type = lib->archive_entry_filetype(entry);
    // A hard link entry can carry a regular file's type, so it is told by its link name as well.
    if (lib->archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      return false;
    }
    if (lib->archive_write_header(out.get(), entry) != ARCHIVE_OK) return false;
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = lib->archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return false;
        if (lib->archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) return false;
      }
    }
    if (lib->archive_write_finish_entry(out.get()) != ARCHIVE_OK) return false;
  }
  // The disk writer puts some work off until it is closed, such as folder permissions, so this
  // result counts too.
  return lib->archive_write_close(out.get()) == ARCHIVE_OK;
}

// The writer resolves names against the working directory, so it runs on a
// thread of its own whose working directory is the sibling and nobody else's.
bool extract_into(int folder_fd, std::string_view bytes) {
  bool done = false;
  std::thread worker([&] {
    // Linux threads share one working directory; without unshare, fchdir would move the whole
    // process.
    if (::unshare(CLONE_FS) != 0 || ::fchdir(folder_fd) != 0) return;
    done = extract_here(bytes);
  });
  worker.join();
  return done;
}

// A symbolic link under the program's name fails here, even if it leads to an executable, because
// the link itself is examined.
bool holds_program(int folder_fd) {
  struct stat st{};
  const std::string name(kProgramName);
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

}  // namespace

// Paths are compared as written, with no links or ".." resolved. With home /home/a, only
// /home/a/Applications/<kProgramName> passes beside the system folder, and a missing or empty home
// leaves the system folder alone.
bool allowed_install_folder(const fs::path& folder, const std::optional<std::string>& home) {
  if (folder.string().find_first_of("\n\r\"$'\\`") != std::string::npos) return false;
  if (folder == fs::path(kSystemInstallFolder)) return true;
  return home && !home->empty() && folder == fs::path(*home) / "Applications" / std::string(kProgramName);
}

update::Outcome<void> install_archive(const fs::path& folder, std::string_view archive) {
  const fs::path parent = folder.parent_path();
  const std::string name = folder.filename().string();
  // A path ending in a slash has an empty filename and a bare name has an empty parent; both stop
  // here, before anything is created.
  if (parent.empty() || name.empty()) return update::refuse(kInstallFailed);
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return update::refuse(kInstallFailed);

  // The sibling shares the parent because a rename cannot cross file systems. mkdtemp writes over
  // the six X's in this string, which then holds the real path.
  std::string sibling = (parent / ("." + name + ".update-XXXXXX")).string();
  if (::mkdtemp(sibling.data()) == nullptr) return update::refuse(kInstallFailed);
  const std::string sibling_name = fs::path(sibling).filename().string();
  auto discard = [&] {
    std::error_code ec;
    fs::remove_all(sibling, ec);
  };
  {
    Fd sibling_fd(::open(sibling.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // mkdtemp creates the folder as 0700, so it is opened up to 0755 for other users. syncfs comes
    // last, to have the new tree on disk before it takes the installed name.
    if (!sibling_fd || ::fchmod(sibling_fd.get(), 0755) != 0 || !extract_into(sibling_fd.get(), archive) ||
        !holds_program(sibling_fd.get()) || ::syncfs(sibling_fd.get()) != 0) {
      discard();
      return update::refuse(kInstallFailed);
    }
  }
  // RENAME_EXCHANGE needs both names to exist, so this replaces an installed folder and cannot
  // make a first installation.
  if (::renameat2(parent_fd.get(), sibling_name.c_str(), parent_fd.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
    discard();
    return update::refuse(kInstallFailed);
  }
  ::fsync(parent_fd.get());
  discard();  // the old tree, now under the sibling's name
  return {};
}

}  // namespace quillmoor::app
