#include "quillmoor/grants/picks.h"

#include <fcntl.h>

#include <system_error>

#include "quillmoor/grants/grants.h"
#include "strandel/text/encoding.h"

namespace quillmoor {

Result<confined::File> FileGrant::read() const {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return fail(Error::access_denied());
  auto file = parent.open_regular(name, O_RDONLY | O_NOFOLLOW);
  if (!file) return fail(Error::access_denied());
  return std::move(*file);
}

Result<FileGrant> FileGrant::open(FileRecord record) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(record.path, ec);
  // A file that was moved, renamed or is now reached through a link no longer opens.
  if (ec || canonical != record.path) return fail(Error::access_denied());
  const std::filesystem::path folder = record.path.parent_path();
  if (folder.empty() || !record.path.has_filename()) return fail(Error::access_denied());
  auto dir = confined::Dir::open_exact(folder);
  if (!dir) return fail(Error::access_denied());
  FileGrant grant{std::move(record.id), std::move(record.origin), std::move(record.path), std::move(*dir)};
  if (auto check = grant.read(); !check) return fail(check.error());
  return grant;
}

namespace picks {

nlohmann::json cancelled_outcome() {
  return nlohmann::json{{"added", nlohmann::json::array()}, {"count", 0}, {"ok", false}};
}

std::string pick_name(std::string_view id, std::string_view file_name) {
  std::string name(kPrefix);
  name.append(id).append("/").append(file_name);
  return name;
}

Result<Chosen> resolve_choice(const std::filesystem::path& path, const std::string& origin) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(Error::access_denied());
  std::string file_name = canonical.filename().native();
  if (file_name.empty() || !strandel::text::valid_utf8(file_name)) return fail(Error::invalid("Invalid filename"));
  // The answer and the window show the whole path as text; a folder part
  // that is not UTF-8 cannot be shown, so such a choice is refused too.
  if (!strandel::text::valid_utf8(canonical.native())) return fail(Error::invalid("Invalid filename"));
  if (auto ok = grants::validate_relative(file_name); !ok) return fail(ok.error());
  if (!grants::media_extension(canonical)) return fail(Error::invalid("Unsupported media format"));
  auto grant = FileGrant::open(FileRecord{{}, origin, canonical});
  if (!grant) return fail(grant.error());
  return Chosen{std::move(canonical), std::move(file_name), std::move(*grant)};
}

}  // namespace picks
}  // namespace quillmoor
