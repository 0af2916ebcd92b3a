/*
 * Sizes a GL stage to the job's planned canvas and runs the export on it.
 */
#include "exporter/runner.h"

#include "exporter/gl_stage.h"
#include "exporter/plan.h"
#include "exporter/run.h"

namespace player::exporter {

Runner default_runner() {
  return [](const Job& job, const ProgressFn& progress) -> std::expected<std::filesystem::path, std::string> {
    const Plan p = plan(job.project, job.options);
    // Left unstarted: `run` calls `start` itself, once decoding is under way.
    auto stage = GlStage::unstarted(p.canvas_width, p.canvas_height, job.norm16, job.stage);
    return run(job, progress, *stage);
  };
}

}  // namespace player::exporter
