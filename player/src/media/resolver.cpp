/*
 * Maps staged names to files directly inside the media root, and checks finished paths against the
 * same rule. A Resolver keeps the root it read at creation, while allowed reads the environment on
 * each call.
 */
#include "media/resolver.h"

#include <cstdlib>
#include <system_error>

namespace player::media {
namespace fs = std::filesystem;
namespace {

// Plain comparisons do not depend on the locale, as the C library's character tests do.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<fs::path> canonical_root() {
  const char* value = std::getenv("QUILLMOOR_MEDIA_ROOT");
  if (value == nullptr) return std::nullopt;
  std::error_code ec;
  auto root = fs::canonical(value, ec);
  if (ec) return std::nullopt;
  return root;
}

}  // namespace

bool staged_name(std::string_view name) {
  const auto dot = name.find('.');
  // The first point at index 64 also proves the name long enough for the loop below. Separators
  // and further points fail the later checks.
  if (dot != 64) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    if (!is_hex(name[i])) return false;
  }
  for (std::size_t i = 65; i < name.size(); ++i) {
    if (!is_alnum(name[i])) return false;
  }
  return true;
}

std::expected<Resolver, std::string> Resolver::create() {
  auto root = canonical_root();
  if (!root) return std::unexpected(std::string("Parent media root"));
  return Resolver(std::move(*root));
}

std::optional<fs::path> Resolver::resolve(std::string_view name) const {
  if (!staged_name(name)) return std::nullopt;
  std::error_code ec;
  auto path = fs::canonical(root_ / fs::path(std::string(name)), ec);
  // canonical follows symbolic links, so a link in the root that leads elsewhere ends up with
  // another parent and is refused.
  if (ec || !path.has_parent_path() || path.parent_path() != root_) return std::nullopt;
  if (!fs::is_regular_file(path, ec) || ec) return std::nullopt;
  return path;
}

bool allowed(const fs::path& path) {
  const auto root = canonical_root();
  if (!root || !path.has_parent_path() || path.parent_path() != *root) return false;
  std::error_code ec;
  const auto canonical = fs::canonical(path, ec);
  // A path that still contains a link or ".." differs from its canonical form.
  return !ec && canonical == path;
}

}  // namespace player::media
