#include "quillmoor/grants/grants.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "strandel/text/encoding.h"

namespace quillmoor {

namespace {
constexpr std::size_t kMaxPathBytes = 4096;
}  // namespace

namespace grants {

namespace {

constexpr std::array<std::string_view, 22> kReservedStems = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

constexpr std::array<std::string_view, 21> kMediaExtensions = {
    "webm", "flac", "aiff", "jpeg", "webp", "heic", "avif", "mp4", "mov", "mkv", "avi",
    "m4v",  "mp3",  "wav",  "m4a",  "aac",  "ogg",  "aif",  "jpg", "png", "gif"};

constexpr std::array<std::string_view, 12> kOutputExtensions = {
    "webm", "jpeg", "tiff", "webp", "mp4", "mov", "mp3", "wav", "m4a", "jpg", "png", "tif"};

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool segment_ok(std::string_view segment) {
  if (segment.empty() || segment.front() == '.') return false;
  if (segment.back() == ' ' || segment.back() == '.') return false;
  std::string stem(segment.substr(0, segment.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(), ascii_upper);
  return std::find(kReservedStems.begin(), kReservedStems.end(), stem) == kReservedStems.end();
}

template <std::size_t N>
bool extension_in(const std::filesystem::path& path, const std::array<std::string_view, N>& list) {
  std::string ext = path.filename().extension().native();
  if (ext.size() < 2) return false;  // none, or "clip."
  ext = strandel::text::ascii_lower(std::string_view(ext).substr(1));
  return std::find(list.begin(), list.end(), ext) != list.end();
}

}  // namespace

Status validate_relative(std::string_view path) {
  static constexpr Error kInvalid = Error::invalid("Invalid relative path");
  static constexpr Error kComponent = Error::invalid("Invalid path component");
  if (path.empty() || path.size() > kMaxPathBytes) return fail(kInvalid);
  if (path.find_first_of(std::string_view("\0%:\\", 4)) != std::string_view::npos) return fail(kInvalid);
  if (path.front() == '/') return fail(kInvalid);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (!segment_ok(segment)) return fail(kComponent);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

bool media_extension(const std::filesystem::path& path) { return extension_in(path, kMediaExtensions); }

bool output_extension(const std::filesystem::path& path) { return extension_in(path, kOutputExtensions); }

}  // namespace grants

Result<Grant> Grant::open(GrantRecord record) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(record.path, ec);
  if (ec) return fail(Error::access_denied());
  // A folder that moved, was renamed or is now reached through a link no longer opens.
  if (canonical != record.path) return fail(Error::access_denied());
  // Opening refuses every link on the way, so the handle is the folder at
  // exactly that path even if something was swapped in since the check.
  auto folder = confined::Dir::open_exact(canonical);
  if (!folder) return fail(Error::access_denied());
  return Grant(std::move(record.id), std::move(record.origin), std::move(record.path), record.writable,
               std::move(*folder));
}

Result<std::string> Grant::relative_path(const std::filesystem::path& path) const {
  const std::string& text = path.native();
  if (text.size() > kMaxPathBytes || text.find('\0') != std::string::npos ||
      text.find('%') != std::string::npos)
    return fail(Error::invalid("Invalid path"));
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '/') {
    // The grant's folder must be a leading run of the path's components.
    for (const auto& component : path_.relative_path()) {
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      std::size_t end = std::min(rest.find('/'), rest.size());
      if (rest.substr(0, end) != component.native()) return fail(Error::access_denied());
      rest.remove_prefix(end);
    }
    if (!rest.empty()) {
      if (rest.front() != '/') return fail(Error::access_denied());
      rest.remove_prefix(1);
    }
  }
  if (auto ok = grants::validate_relative(strandel::text::utf8_lossy(rest)); !ok) return fail(ok.error());
  return std::string(rest);
}

bool Grant::folder_removed() const {
  constexpr unsigned kWanted = STATX_NLINK | STATX_INO | STATX_MNT_ID;
  struct statx held{};
  if (::statx(folder_.fd(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kWanted, &held) != 0) return false;
  if (held.stx_nlink == 0) return true;
  // The folder at the path now, which the user sees: another one when the
  // disk under the handle was detached (the path then shows what lay under
  // the mount) or the folder was replaced.
  struct statx now{};
  if (::statx(AT_FDCWD, path_.c_str(), AT_STATX_DONT_SYNC, kWanted, &now) != 0)
    return errno == ENOENT || errno == ENOTDIR;
  if (held.stx_ino != now.stx_ino || held.stx_dev_major != now.stx_dev_major ||
      held.stx_dev_minor != now.stx_dev_minor)
    return true;
  // A detached mount is in no mount table: no path leads to its mount again.
  return (held.stx_mask & now.stx_mask & STATX_MNT_ID) != 0 && held.stx_mnt_id != now.stx_mnt_id;
}

Result<confined::File> Grant::open_read(const std::filesystem::path& path) const {
  auto relative = relative_path(path);
  if (!relative) return fail(relative.error());
  // A detached disk still opens through the handle; nothing may be read from it.
  if (folder_removed()) return fail(Error::folder_removed());
  auto file = folder_.open_regular(*relative, O_RDONLY);
  if (!file) return fail(folder_removed() ? Error::folder_removed() : Error::access_denied());
  return std::move(*file);
}

Result<Grant> Grant::subdirectory(std::string_view name, bool create) const {
  if (!writable_) return fail(Error::access_denied());
  if (auto ok = grants::validate_relative(name); !ok) return fail(ok.error());
  if (!create) {
    auto existing = folder_.open_dir(name);
    if (!existing) return fail(Error::access_denied());
    return Grant(id_, origin_, path_ / std::string(name), true, std::move(*existing));
  }
  // Each level is created in its parent, which is itself opened below the
  // grant's handle, so a link in the way can never lead the creation outside.
  for (std::size_t pos = 0; pos != std::string_view::npos;) {
    std::size_t slash = name.find('/', pos);
    std::string_view leaf = name.substr(pos, slash == std::string_view::npos ? name.npos : slash - pos);
    confined::Dir parent = folder_;
    if (pos > 0) {
      auto opened = folder_.open_dir(name.substr(0, pos - 1));
      if (!opened) return fail(Error::access_denied());
      parent = std::move(*opened);
    }
    int rc = parent.make_dir(leaf, 0777);
    if (rc != 0 && rc != EEXIST) return fail(Error::access_denied());
    pos = slash == std::string_view::npos ? slash : slash + 1;
  }
  auto child = folder_.open_dir(name);
  if (!child) return fail(Error::access_denied());
  return Grant(id_, origin_, path_ / std::string(name), true, std::move(*child));
}

}  // namespace quillmoor
