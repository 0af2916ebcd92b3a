#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "quillmoor/grants/grants.h"
#include "quillmoor/grants/picture_ext.h"
#include "strandel/text/encoding.h"

namespace quillmoor {

namespace {

constexpr Error kTooDeep = Error::invalid("Folder nesting limit exceeded");
// A lasting refusal: the same folder refuses the same way until it changes,
// so it must not read as a busy moment that a page would retry.
constexpr Error kTooManyEntries =
    Error::invalid("This folder holds more than 10,000 files and folders; choose a sub-folder with fewer");
static_assert(Grant::kMaxScanEntries == 10'000, "the refusal names the limit");
constexpr std::string_view kUnusableName =
    "Rename this file to use it: its name holds \"%\", \":\" or \"\\\", or a part media names cannot hold";

std::uint64_t mtime_millis(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

nlohmann::json entry_for(const std::string& name, const struct stat& st) {
  return {
      {"audioCodec", nullptr},
      {"browserCompatible", false},
      {"codec", "unknown"},
      {"duration", 0},
      {"height", 0},
      {"metadataPending", true},
      {"mtime", mtime_millis(st)},
      {"name", name},
      {"proxy", nullptr},
      {"sidecar", nullptr},
      {"size", static_cast<std::uint64_t>(st.st_size)},
      {"videoCodec", "unknown"},
      {"width", 0},
  };
}

}  // namespace

Status Grant::scan_dir(std::string_view relative, unsigned depth, std::size_t& entries,
                       std::vector<nlohmann::json>& out, const FileTest& test) const {
  if (depth > kMaxScanDepth) return fail(kTooDeep);
  // Only real folders are walked, so the path may refuse every link.
  auto folder = folder_.open_beneath(relative, O_RDONLY | O_DIRECTORY, 0, true);
  if (!folder) return fail(Error::access_denied());
  std::string prefix = relative == "." ? std::string() : std::string(relative);
  return scan_folder(std::move(*folder), prefix, depth, entries, out, test);
}

Status Grant::scan_folder(confined::File folder, const std::string& relative, unsigned depth, std::size_t& entries,
                          std::vector<nlohmann::json>& out, const FileTest& test) const {
  auto listing = confined::Listing::adopt(std::move(folder));
  if (!listing) return fail(Error::access_denied());
  for (;;) {
    auto next = listing->next();
    if (next && !*next) return {};
    if (++entries > kMaxScanEntries) return fail(kTooManyEntries);
    if (!next) return fail(Error::access_denied());
    const confined::Listing::Entry& entry = **next;
    if (!strandel::text::valid_utf8(entry.name) || entry.name.front() == '.') continue;
    std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;

    switch (listing->kind(entry)) {
      case DT_DIR: {
        if (depth + 1 > kMaxScanDepth) return fail(kTooDeep);
        // A sub-folder that cannot be opened is left out; the rest is listed.
        auto sub = folder_.open_beneath(path, O_RDONLY | O_DIRECTORY, 0, true);
        if (!sub) continue;
        if (auto ok = scan_folder(std::move(*sub), path, depth + 1, entries, out, test); !ok) return ok;
        continue;
      }
      case DT_REG:
        break;
      default:
        continue;  // links, devices, pipes, sockets, unknown kinds
    }
    if (!test(std::filesystem::path(path))) continue;
    // A file that cannot be opened or measured is left out rather than
    // failing the whole listing. One whose name the media routes cannot take
    // is listed as such, so that the page can tell the user why.
    auto file = open_read(path);
    if (!file && file.error().status == 400) {
      auto seen = folder_.open_regular(path, O_RDONLY);
      struct stat st{};
      if (!seen || ::fstat(seen->fd(), &st) != 0) continue;
      auto entry = entry_for(path, st);
      entry["metadataPending"] = false;
      entry["metadataError"] = true;
      entry["metadataMessage"] = std::string(kUnusableName);
      out.push_back(std::move(entry));
      continue;
    }
    if (!file) continue;
    struct stat st{};
    if (::fstat(file->fd(), &st) != 0) continue;
    out.push_back(entry_for(path, st));
  }
}

Result<std::vector<nlohmann::json>> Grant::scan() const {
  // A removed folder still lists, as empty: the page would show no files
  // instead of the reason.
  if (folder_removed()) return fail(Error::folder_removed());
  std::size_t entries = 0;
  std::vector<nlohmann::json> out;
  if (auto ok = scan_dir(".", 0, entries, out, &grants::media_extension); !ok) return fail(ok.error());
  std::stable_sort(out.begin(), out.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  return out;
}

Result<std::vector<nlohmann::json>> Grant::scan_pictures() const {
  if (folder_removed()) return fail(Error::folder_removed());
  std::size_t entries = 0;
  std::vector<nlohmann::json> out;
  if (auto ok = scan_dir(".", 0, entries, out, &pictures::extension); !ok) return fail(ok.error());
  return out;
}

}  // namespace quillmoor
