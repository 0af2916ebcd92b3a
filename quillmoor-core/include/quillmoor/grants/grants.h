#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"
#include "quillmoor/fs/dir.h"
#include "quillmoor/grants/records.h"
#include "quillmoor/grants/staged_write.h"

namespace quillmoor {

namespace grants {

// The one rule for names a page gives inside something the user granted:
// relative, plain segments, none hidden, no reserved device names.
Status validate_relative(std::string_view path);

// Whether the final component's extension marks a media file (scans, picks).
bool media_extension(const std::filesystem::path& path);

// Whether the final component's extension may be written into a grant.
bool output_extension(const std::filesystem::path& path);

}  // namespace grants

// A live folder grant: the record's fields and an open handle of the folder.
// Copies share the handle; the folder stays open while any copy lives.
// Read-only once made, safe to use from many threads.
class Grant {
 public:
  // Reopens a record: the folder must still resolve to exactly the stored
  // canonical path and open as a folder; otherwise 403.
  static Result<Grant> open(GrantRecord record);

  const std::string& id() const noexcept { return id_; }
  const std::string& origin() const noexcept { return origin_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  bool writable() const noexcept { return writable_; }
  const confined::Dir& folder() const noexcept { return folder_; }
  GrantRecord record() const { return {id_, origin_, path_, writable_}; }
  // Whether the folder this grant's handle holds is no longer the folder at
  // its path: removed (the handle then leads to an empty folder without a
  // name), replaced by another, or on a disk that was detached (the handle
  // then leads into a file system nobody can reach any more).
  bool folder_removed() const;

  // A caller's path made relative to the folder: absolute paths must lie inside
  // it; the remainder must pass the path rule.
  Result<std::string> relative_path(const std::filesystem::path& path) const;

  // An open, read-only regular file inside the grant; the caller owns it.
  Result<confined::File> open_read(const std::filesystem::path& path) const;

  // A child grant for a sub-folder of a writable grant, created when missing
  // (or, without `create`, only when it is there already). The child is not
  // recorded anywhere.
  Result<Grant> subdirectory(std::string_view name, bool create = true) const;

  // The largest upload `stage_upload` accepts.
  static constexpr std::uint64_t kUploadLimit = 134'217'728;

  // Whether a relative name may be written here: writable grant, path rule,
  // output extension. Names with sub-folders pass; staging takes plain names.
  Status validate_write_name(std::string_view name) const;

  // Stages bytes under a hidden temporary name in the folder, flushed to the
  // device; the returned commit links them to `name` only if it is still free.
  Result<StagedCommit> stage_upload(std::string_view name, std::string_view bytes) const;
  // The same from a readable file (consumed and closed in every case), copied
  // through a small buffer; at most `limit` bytes.
  Result<StagedCommit> stage_reader(std::string_view name, confined::File reader, std::uint64_t limit) const;

  // Directory scans: one JSON object per listed file (name, size, mtime; the
  // media facts at their defaults). Hidden entries, links and anything but
  // folders and regular files are skipped; so is a file whose name cannot be
  // addressed or that cannot be opened. Folders deeper than kMaxScanDepth
  // fail with 400, more than kMaxScanEntries entries read with 400
  // naming the limit.
  static constexpr unsigned kMaxScanDepth = 16;
  static constexpr std::size_t kMaxScanEntries = 10'000;
  using FileTest = std::function<bool(const std::filesystem::path&)>;

  // Media files, sorted byte by byte by "name".
  Result<std::vector<nlohmann::json>> scan() const;
  // Picture files in walk order.
  Result<std::vector<nlohmann::json>> scan_pictures() const;
  // The walk of one folder ("." for the grant's own) at `depth`, counting every
  // entry read in `entries` and appending to `out` the files `test` accepts.
  Status scan_dir(std::string_view relative, unsigned depth, std::size_t& entries,
                  std::vector<nlohmann::json>& out, const FileTest& test) const;

 private:
  Status scan_folder(confined::File folder, const std::string& relative, unsigned depth, std::size_t& entries,
                     std::vector<nlohmann::json>& out, const FileTest& test) const;

  Grant(std::string id, std::string origin, std::filesystem::path path, bool writable, confined::Dir folder)
      : id_(std::move(id)), origin_(std::move(origin)), path_(std::move(path)), writable_(writable),
        folder_(std::move(folder)) {}

  std::string id_;
  std::string origin_;
  std::filesystem::path path_;
  bool writable_ = false;
  confined::Dir folder_;
};

namespace grants {

// The live grants, keyed (and so ordered) by id.
using LiveGrants = std::map<std::string, Grant, std::less<>>;

// How the core picks records when it revokes, grants and reopens.
// Revoking one grant: every record with this id goes.
void remove_id(std::vector<GrantRecord>& records, std::string_view id);
// Revoking an origin: its records and its live grants go; other origins' stay.
void remove_origin(std::vector<GrantRecord>& records, std::string_view origin);
void remove_origin(LiveGrants& live, std::string_view origin);
// Granting a folder: the id of this origin's earlier grant of the same
// canonical folder, to be reused; none when the core must issue a new one.
std::optional<std::string> existing_id(const std::vector<GrantRecord>& records, std::string_view origin,
                                       const std::filesystem::path& canonical);
// Granting a folder: every record with the new record's id is replaced by it,
// appended at the end.
void put(std::vector<GrantRecord>& records, GrantRecord record);
// Starting: every record that still opens, in stored order; the others are
// left out here and stay in the records.
LiveGrants open_all(const std::vector<GrantRecord>& records);
// Finishing a folder request: whether the origin already holds this folder writable.
bool held_writable(const std::vector<GrantRecord>& records, std::string_view origin,
                   const std::filesystem::path& canonical);
// Applying a page's configuration: the first live grant (in id order) of the
// origin whose path text is exactly the configured folder text.
std::optional<Grant> configured(const LiveGrants& live, std::string_view origin, std::string_view folder);
// The window's view of one record: "available", "id", "origin", "path", "writable".
nlohmann::json snapshot_entry(const GrantRecord& record, bool available);
// One entry per record in stored order, available when a live grant has its id.
nlohmann::json snapshot(const std::vector<GrantRecord>& records, const LiveGrants& live);

}  // namespace grants

}  // namespace quillmoor
