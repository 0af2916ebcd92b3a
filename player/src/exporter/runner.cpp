#include "exporter/runner.h"

#include <algorithm>

#include "exporter/gl_stage.h"
#include "exporter/plan.h"
#include "exporter/run.h"

namespace player::exporter {

Runner default_runner() {
  return [](const Job& job, const ProgressFn& progress) -> std::expected<std::filesystem::path, std::string> {
    const Plan p = plan(job.project, job.options);
    auto stage = GlStage::create(p.canvas_width, p.canvas_height, job.norm16);
    if (!stage) return std::unexpected(stage.error());
    // The project's audio joins through the export mixer; until then the
    // audio stream carries silence of the export's length.
    const AudioFn audio = [](std::uint64_t, std::span<float> out) -> std::expected<void, std::string> {
      std::fill(out.begin(), out.end(), 0.0f);
      return {};
    };
    return run(job, progress, **stage, audio);
  };
}

}  // namespace player::exporter
