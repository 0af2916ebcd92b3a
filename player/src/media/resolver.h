#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The player reads media only from the folder of staged copies the app made
// for the session, named by QUILLMOOR_MEDIA_ROOT.
namespace player::media {

class Resolver {
 public:
  // Reads and canonicalises QUILLMOOR_MEDIA_ROOT now; fails with
  // "Parent media root" when it is unset or cannot be reached.
  static std::expected<Resolver, std::string> create();

  // The canonical path of a regular file directly in the root named by a
  // staged name (64 hexadecimal digits, a point, letters and digits), or nothing.
  std::optional<std::filesystem::path> resolve(std::string_view name) const;

 private:
  explicit Resolver(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// Whether a name has the one form staged copies have.
bool staged_name(std::string_view name);

// Whether a path is one resolve() could have given: canonical, directly in
// the media root as the environment names it now.
bool allowed(const std::filesystem::path& path);

}  // namespace player::media
