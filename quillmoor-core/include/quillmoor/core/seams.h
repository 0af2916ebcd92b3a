#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "quillmoor/base/clock.h"
#include "quillmoor/media/seams.h"

namespace quillmoor {

// Seams for tests: production code always uses the defaults.
struct CoreSeams {
  std::shared_ptr<const Clock> clock = system_clock();
  // How often a parked folder or file pick looks again when nothing changes.
  std::chrono::milliseconds recheck_interval{1000};
  // The render jobs' deadline; zero means render::kDeadline.
  std::chrono::steady_clock::duration render_deadline{};
  // Replaces fsync(2) of the settings folder after "state.json" is renamed into place.
  std::function<int(int)> sync_settings_folder{};
  ProxySeams proxies{};
  MediaToolSeams media_tools{};
};

}  // namespace quillmoor
