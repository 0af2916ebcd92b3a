/*
 * Folds a project's media folder and ordered picks into one string to compare.
 */
#include "source_key.h"

#include <nlohmann/json.hpp>

namespace player {

std::string source_key(const strandel::model::Project& project) {
  if (!project.media_sources) return {};
  const auto& sources = *project.media_sources;
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& pick : sources.picks) paths.push_back(pick.abs_path);
  nlohmann::json key = nlohmann::json::array();
  key.push_back(sources.folder ? nlohmann::json(*sources.folder) : nlohmann::json(nullptr));
  key.push_back(std::move(paths));
  // The replace handler writes U+FFFD for invalid UTF-8 in a path, where the default handler would
  // throw.
  return key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace player
