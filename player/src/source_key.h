#pragma once

#include <string>

#include "strandel/model.h"

namespace player {

// A summary of a project's media sources: equal exactly when the folder and
// the ordered list of picked paths are equal. Empty without media sources;
// written as the JSON text [folder or null, [paths...]] otherwise.
std::string source_key(const strandel::model::Project& project);

}  // namespace player
