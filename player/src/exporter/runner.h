#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "comps/comps.h"
#include "exporter/options.h"
#include "strandel/model.h"

namespace player::exporter {

class StagePrep;

// Everything one export reads but the media root, which it opens itself at
// its start. A frozen copy: the event loop goes on with its own project
// while the export runs.
struct Job {
  strandel::model::Project project;
  Options options;
  bool norm16 = false;  // the GPU offers 16-bit normalised textures
  std::shared_ptr<const std::atomic<bool>> cancel;
  // The composition frames as they were when the export started.
  std::shared_ptr<comps::CompSnapshot> comps = std::make_shared<comps::CompSnapshot>();
  // The GPU context and compositor made before the export was asked; null:
  // the export makes its own.
  std::shared_ptr<StagePrep> stage = nullptr;
};

using ProgressFn = std::function<void(Progress)>;

// Runs one export on the "export" thread: reports frame counts through the
// callback and returns the written file or the error text for the app. It
// may throw; the thread turns that into a failure.
using Runner = std::function<std::expected<std::filesystem::path, std::string>(const Job&, const ProgressFn&)>;

// The runner the program uses.
Runner default_runner();

}  // namespace player::exporter
