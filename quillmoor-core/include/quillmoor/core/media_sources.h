#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmoor/core/core.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/grants/picks.h"

namespace quillmoor {

// An origin's listing sources read at one moment: the selection, the live
// active folder grant and the live picked files, by their names.
struct MediaSources {
  SourceSelection selection;
  std::optional<Grant> grant;
  std::vector<std::pair<std::string, FileGrant>> picks;
};

}  // namespace quillmoor
