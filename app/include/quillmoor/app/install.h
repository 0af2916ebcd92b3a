#pragma once

// The install layer: where the app may update itself, and the swap of a
// verified release archive in place of the running folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillmoor/update/outcome.h"

namespace quillmoor::app {

inline constexpr std::string_view kProgramName = "tarnwick-quillmoor";
inline constexpr std::string_view kSystemInstallFolder = "/opt/tarnwick-quillmoor";

// Whether `folder` is one the app updates in place: the system folder, or
// "Applications/tarnwick-quillmoor" in `home`, with no character that a
// script or a quoted path could misread.
bool allowed_install_folder(const std::filesystem::path& folder, const std::optional<std::string>& home);

// Extracts the gzip tar `archive` into a new sibling of `folder`, checks that
// it holds an executable "tarnwick-quillmoor", syncs it and swaps it in place
// of `folder` in one step, then removes the old tree. Before the swap any
// failure removes the sibling and leaves `folder` as it was.
update::Outcome<void> install_archive(const std::filesystem::path& folder, std::string_view archive);

}  // namespace quillmoor::app
