/*
 * Stores WAV audio on disk per origin and token hash, within a file count limit and separate byte
 * budgets for reserving and publishing. An upload enters through insert: checked_wav_frames tests
 * the bytes, reserve makes room and opens a temporary, write_all fills it, and publish checks
 * authorization and assigns an id. get hands out shared references, and a file someone still holds
 * is not evicted. TempWav owns descriptor and path, so dropping the last reference deletes the
 * file. The mutex in State guards the map but is not held while bytes are written.
 */
#include "quillmoor/audio_service/files.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/fs/work_folder.h"

namespace quillmoor {
namespace fsys = std::filesystem;

namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string random_suffix() {
  std::string out;
  // sizeof counts the terminating NUL, so 1 is taken off and the index runs from 0 to 61.
  for (int i = 0; i < 6; ++i) out += kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)];
  return out;
}

// This run's folder in "audio-cache"; its lock keeps other instances from
// taking it for an earlier run's leftover.
constexpr std::string_view kRunFolderPrefix = "tarnwick-quillmoor-audio-";

// Expects a new, empty file, since nothing is truncated. If pwrite takes 4 of 10 bytes, the next
// call writes the other 6 at offset 4. A return of 0 counts as failure, or the loop might never
// end.
Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::storage());
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(Error::storage());
  return {};
}

}  // namespace

// The source must give up both fields, or its destructor would close the descriptor and unlink the
// file now owned here.
TempWav::TempWav(TempWav&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
  other.path_.clear();
}

TempWav& TempWav::operator=(TempWav&& other) noexcept {
  if (this != &other) {
    // Deletes the file held so far. The self check comes first because a self-move would otherwise
    // delete its own file.
    reset();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

TempWav::~TempWav() { reset(); }

void TempWav::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

MonoTime File::last_use() const {
  std::lock_guard lock(last_use_mutex_);
  return last_use_;
}

void File::touch(MonoTime now) const {
  std::lock_guard lock(last_use_mutex_);
  last_use_ = now;
}

// Members are destroyed in reverse order, so the map lets go of its files before the run folder
// goes.
struct Files::State {
  std::shared_ptr<const Clock> clock;
  std::uint64_t existing = 0;
  WorkFolder dir;
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<const File>> files;

  // The caller must hold the mutex.
  std::uint64_t stored_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [id, file] : files) total += file->size;
    return total;
  }
};

Files::Files(std::unique_ptr<State> state) : s_(std::move(state)) {}
Files::Files(Files&&) noexcept = default;
Files& Files::operator=(Files&&) noexcept = default;
Files::~Files() = default;

Result<Files> Files::create(const fsys::path& settings_dir, std::shared_ptr<const Clock> clock) {
  const fsys::path cache = settings_dir / "audio-cache";
  std::error_code ec;
  fsys::create_directories(cache, ec);
  if (ec || !fsys::is_directory(cache, ec)) return fail(Error::storage());
  // Earlier runs that ended without cleaning up (a crash) left their folders
  // behind; unremoved, they would shrink both budgets for good.
  remove_stale_work_folders(cache, kRunFolderPrefix);
  // Measured once, after the stale folders are gone and before this run's folder exists, so this
  // run's own files are not counted twice.
  auto existing = existing_temp_bytes(cache);
  if (!existing) return std::unexpected(existing.error());
  auto dir = WorkFolder::create(cache, kRunFolderPrefix);
  if (!dir) return std::unexpected(dir.error());
  auto state = std::unique_ptr<State>(new State{std::move(clock), *existing, std::move(*dir), {}, {}});
  return Files(std::move(state));
}

std::uint64_t Files::existing() const { return s_->existing; }
const fsys::path& Files::run_folder() const { return s_->dir.path(); }
std::size_t Files::count() const {
  std::lock_guard lock(s_->mutex);
  return s_->files.size();
}

// The room is not recorded anywhere. Another call may take it before the file is published, which
// is why publish checks its budget again.
Result<TempWav> Files::reserve(std::string_view origin, std::string_view token_hash, std::uint64_t room) const {
  std::lock_guard lock(s_->mutex);
  auto& files = s_->files;
  // Files of an earlier pairing of the same origin are forgotten.
  std::erase_if(files, [&](const auto& entry) {
    return entry.second->origin == origin && !security::same_hash(entry.second->token_hash, token_hash);
  });
  for (;;) {
    const std::uint64_t used = s_->stored_bytes() + s_->existing;
    // Testing used first keeps the unsigned subtraction from wrapping. With a budget of 100, used
    // 70 and room 40, only 30 is free, so one idle file goes and the test is repeated.
    if (files.size() < kMaxFiles && used <= kReserveBudget && room <= kReserveBudget - used) break;
    // The idle file used longest ago; the map's order breaks ties by id.
    auto victim = files.end();
    std::optional<MonoTime> oldest;
    for (auto it = files.begin(); it != files.end(); ++it) {
      // A count of 1 means only the map holds the file. It cannot rise meanwhile, because get
      // copies the pointer under this same mutex.
      if (it->second.use_count() != 1) continue;
      const MonoTime used_at = it->second->last_use();
      if (!oldest || used_at < *oldest) {
        oldest = used_at;
        victim = it;
      }
    }
    if (victim == files.end()) return fail(Error::busy());
    files.erase(victim);
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    fsys::path path = s_->dir.path() / (".tmp" + random_suffix() + ".wav");
    // O_EXCL makes a taken name fail with EEXIST, the one error that leads to another try.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempWav(std::move(path), fd);
    if (errno != EEXIST) break;
  }
  return fail(Error::storage());
}

Result<nlohmann::json> Files::insert(const Core& core, std::string_view origin, std::string_view token_hash,
                                     std::string_view /*label*/, std::string_view bytes) const {
  auto frames = checked_wav_frames(bytes);
  if (!frames) return std::unexpected(frames.error());
  auto reserved = reserve(origin, token_hash, bytes.size());
  if (!reserved) return std::unexpected(reserved.error());
  if (auto written = write_all(reserved->fd(), bytes); !written) return std::unexpected(written.error());
  return publish(core, origin, token_hash, std::move(*reserved), 4 * *frames);
}

// Owns the file by value, so each error return deletes it. The size comes from the descriptor, not
// from the caller.
Result<nlohmann::json> Files::publish(const Core& core, std::string_view origin, std::string_view token_hash,
                                      TempWav file, std::uint64_t decoded) const {
  if (!core.authorized_hash(origin, token_hash)) return fail(Error::access_denied());
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail(Error::storage());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxFile) return fail(Error::invalid("Audio file exceeds limit"));

  std::lock_guard lock(s_->mutex);
  auto& files = s_->files;
  const std::uint64_t used = s_->stored_bytes() + s_->existing;
  // Unlike reserve, this evicts nothing and answers busy when the file does not fit.
  if (files.size() >= kMaxFiles || used > kPublishBudget || size > kPublishBudget - used) return fail(Error::busy());
  std::string id = "audio_" + security::secret() + ".wav";
  auto record = std::make_shared<const File>(std::string(origin), std::string(token_hash), std::move(file), size,
                                             decoded, s_->clock->now());
  files.emplace(id, std::move(record));
  // wavPath carries the store id, not the path on disk.
  return nlohmann::json{{"size", size}, {"wavPath", id}};
}

// An unknown id, another origin and a wrong token hash give the same error, so a caller cannot
// learn which ids exist.
Result<std::shared_ptr<const File>> Files::get(std::string_view origin, std::string_view token_hash,
                                               std::string_view id) const {
  std::shared_ptr<const File> file;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->files.find(std::string(id));
    if (it == s_->files.end() || it->second->origin != origin ||
        !security::same_hash(it->second->token_hash, token_hash))
      return fail(Error::access_denied());
    file = it->second;
  }
  file->touch(s_->clock->now());
  return file;
}

// Applies to the origin under any token hash. A file a caller still holds stays on disk until that
// reference is dropped.
void Files::revoke(std::string_view origin) const {
  std::lock_guard lock(s_->mutex);
  std::erase_if(s_->files, [&](const auto& entry) { return entry.second->origin == origin; });
}

}  // namespace quillmoor
