#include "exporter/runner.h"

namespace player::exporter {

Runner default_runner() {
  // This build has no exporter yet: the app gets a clear failure instead of
  // an export that never ends.
  return [](const Job&, const ProgressFn&) -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("exporteren is in deze speler niet beschikbaar"));
  };
}

}  // namespace player::exporter
