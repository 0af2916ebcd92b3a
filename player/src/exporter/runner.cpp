#include "exporter/runner.h"

#include "exporter/gl_stage.h"
#include "exporter/plan.h"
#include "exporter/run.h"

namespace player::exporter {

Runner default_runner() {
  return [](const Job& job, const ProgressFn& progress) -> std::expected<std::filesystem::path, std::string> {
    return run(job, progress, [&job]() -> std::expected<std::unique_ptr<Stage>, std::string> {
      const Plan p = plan(job.project, job.options);
      auto stage = GlStage::create(p.canvas_width, p.canvas_height, job.norm16);
      if (!stage) return std::unexpected(stage.error());
      return std::unique_ptr<Stage>(std::move(*stage));
    });
  };
}

}  // namespace player::exporter
