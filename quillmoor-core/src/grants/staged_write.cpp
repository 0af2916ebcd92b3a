#include "quillmoor/grants/staged_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>

#include "quillmoor/fs/write.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/core/security.h"

namespace quillmoor {

namespace {

constexpr std::string_view kTemporaryPrefix = ".quillmoor-upload-";
constexpr std::size_t kCopyBuffer = 64 * 1024;

// Fills `buffer` from the source; returns the count (0 at the end) or -1 on failure.
using Source = std::function<long(char* buffer, std::size_t size)>;

bool disk_full(int error) { return error == ENOSPC || error == EDQUOT; }

// A failed write or flush into the folder, by its cause.
Error write_error(int error) { return disk_full(error) ? Error::disk_full() : Error::storage(); }

// The temporary files of staged writes still in progress, by entry number.
struct Pending {
  std::mutex mutex;
  std::map<std::uint64_t, std::pair<confined::Dir, std::string>> files;
  std::uint64_t next = 0;
  // Set once the program removed them as it ends: no new file may start then.
  bool closed = false;
};

// Never destroyed: the program's last act may still read it.
Pending& pending() {
  static Pending* all = new Pending;
  return *all;
}

std::uint64_t enter(const confined::Dir& folder, const std::string& name) {
  if (name.empty()) return 0;
  Pending& all = pending();
  std::lock_guard lock(all.mutex);
  const std::uint64_t entry = ++all.next;
  all.files.emplace(entry, std::pair{folder, name});
  return entry;
}

void leave(std::uint64_t entry) noexcept {
  if (entry == 0) return;
  Pending& all = pending();
  std::lock_guard lock(all.mutex);
  all.files.erase(entry);
}

// Creates the temporary file and enters it, or refuses once the program has
// removed its staged files.
Result<std::pair<confined::SysResult<confined::File>, std::uint64_t>> create_entered(const confined::Dir& folder,
                                                                           const std::string& name) {
  Pending& all = pending();
  std::lock_guard lock(all.mutex);
  if (all.closed) return fail(Error::access_denied());
  auto file = folder.open_beneath(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666, true);
  if (!file) return std::pair{std::move(file), std::uint64_t{0}};
  const std::uint64_t entry = ++all.next;
  all.files.emplace(entry, std::pair{folder, name});
  return std::pair{std::move(file), entry};
}

}  // namespace

void remove_staged_files() {
  Pending& all = pending();
  std::lock_guard lock(all.mutex);
  all.closed = true;
  for (const auto& [entry, file] : all.files) file.first.unlink(file.second);
  all.files.clear();
}

void allow_staged_files() {
  Pending& all = pending();
  std::lock_guard lock(all.mutex);
  all.closed = false;
}

Staged::Staged(confined::Dir folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)), entry_(enter(folder_, name_)) {}

Staged::Staged(confined::Dir folder, std::string name, std::uint64_t entry)
    : folder_(std::move(folder)), name_(std::move(name)), entry_(entry) {}

Staged::Staged(Staged&& other) noexcept
    : folder_(std::move(other.folder_)), name_(std::move(other.name_)), entry_(other.entry_) {
  other.name_.clear();
  other.entry_ = 0;
}

Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    leave(entry_);
    if (!name_.empty()) folder_.unlink(name_);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    entry_ = other.entry_;
    other.name_.clear();
    other.entry_ = 0;
  }
  return *this;
}

Staged::~Staged() {
  leave(entry_);
  if (!name_.empty()) folder_.unlink(name_);
}

void Staged::forget() noexcept {
  leave(entry_);
  entry_ = 0;
  name_.clear();
}

namespace detail {

int hard_link(const confined::Dir& folder, std::string_view from, std::string_view to) {
  return folder.link(from, to);
}

}  // namespace detail

Status StagedCommit::commit_with(detail::LinkStep link) && {
  Staged staged = std::move(staged_);
  if (staged.name().empty()) return fail(Error::access_denied());
  const confined::Dir& folder = staged.folder();
  int rc = link(folder, staged.name(), final_name_);
  if (rc == EPERM || rc == EOPNOTSUPP || rc == ENOSYS) {
    // No hard links here (FAT, exFAT): a rename that refuses to replace keeps
    // the promise that an existing entry is never touched.
    rc = folder.rename_noreplace(staged.name(), final_name_);
    if (rc == 0) staged.forget();
  }
  if (rc == EEXIST) return fail(Error::file_exists());
  if (disk_full(rc)) return fail(Error::disk_full());
  if (rc != 0) return fail(Error::access_denied());
  // The data was flushed before; flush the folder so the new name survives a
  // crash too. The name is taken at this point, so a failure here cannot be
  // undone and is not reported as a failed write.
  folder.sync();
  return {};
}

Status Grant::validate_write_name(std::string_view name) const {
  if (!writable_) return fail(Error::access_denied());
  if (auto ok = grants::validate_relative(name); !ok) return fail(ok.error());
  if (!grants::output_extension(std::string(name))) return fail(Error::invalid("Unsupported filename"));
  return {};
}

namespace {

Result<StagedCommit> stage(const Grant& grant, std::string_view name, std::uint64_t limit,
                           const Source& source, std::optional<std::uint64_t> known_size,
                           confined::File* reader) {
  if (auto ok = grants::validate_relative(name); !ok) return fail(ok.error());
  if (name.find('/') != std::string_view::npos) return fail(Error::invalid("Expected a filename"));
  if (auto ok = grant.validate_write_name(name); !ok) return fail(ok.error());
  // A folder whose disk was detached still takes files, where nobody finds them.
  if (grant.folder_removed()) return fail(Error::folder_removed());

  std::string temporary = std::string(kTemporaryPrefix) + security::secret();
  // Made and entered at once, so that the program's end either removes it or
  // finds it never started.
  auto made = create_entered(grant.folder(), temporary);
  if (!made) return fail(made.error());
  auto& [file, entry] = *made;
  if (!file) {
    if (disk_full(file.error())) return fail(Error::disk_full());
    return fail(grant.folder_removed() ? Error::folder_removed() : Error::access_denied());
  }
  // From here on the temporary name goes away with `staged` on every failure.
  Staged staged(grant.folder(), std::move(temporary), entry);

  constexpr Error kTooLarge = Error::invalid("Output size limit exceeded");
  if (known_size && (*known_size == 0 || *known_size > limit)) return fail(kTooLarge);

  std::uint64_t copied = 0;
  std::array<char, kCopyBuffer> buffer;
  while (copied <= limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit + 1 - copied));
    long n = source(buffer.data(), want);
    if (n < 0) return fail(Error::storage());
    if (n == 0) break;
    if (!fs::write_all(file->fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return fail(write_error(errno));
    copied += static_cast<std::uint64_t>(n);
  }
  if (reader) reader->close();
  if (copied == 0 || copied > limit) return fail(kTooLarge);
  if (::fsync(file->fd()) != 0) return fail(write_error(errno));
  if (file->close() != 0) return fail(write_error(errno));
  return StagedCommit(std::move(staged), std::string(name));
}

}  // namespace

Result<StagedCommit> Grant::stage_upload(std::string_view name, std::string_view bytes) const {
  std::size_t offset = 0;
  Source from_memory = [&](char* buffer, std::size_t size) -> long {
    std::size_t n = std::min(size, bytes.size() - offset);
    std::copy_n(bytes.data() + offset, n, buffer);
    offset += n;
    return static_cast<long>(n);
  };
  return stage(*this, name, kUploadLimit, from_memory, bytes.size(), nullptr);
}

Result<StagedCommit> Grant::stage_reader(std::string_view name, confined::File reader, std::uint64_t limit) const {
  Source from_file = [&](char* buffer, std::size_t size) -> long {
    for (;;) {
      ssize_t n = ::read(reader.fd(), buffer, size);
      if (n >= 0) return static_cast<long>(n);
      if (errno != EINTR) return -1;
    }
  };
  auto result = stage(*this, name, limit, from_file, std::nullopt, &reader);
  reader.close();
  return result;
}

}  // namespace quillmoor
