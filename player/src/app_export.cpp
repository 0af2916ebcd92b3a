#include <pthread.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "app.h"
#include "log.h"

namespace player {

bool ExportQueue::push(exporter::Report report) {
  std::lock_guard lock(mutex_);
  const bool idle = count_ == 0 && !latest_ && !end_;
  if (const auto* p = std::get_if<exporter::Progress>(&report)) {
    latest_ = *p;
    if (p->done % 10 == 0 || p->done == p->total) {
      if (count_ == kMilestones) {
        first_ = (first_ + 1) % kMilestones;
        --count_;
      }
      ring_[(first_ + count_) % kMilestones] = *p;
      ++count_;
    }
  } else if (!end_) {
    end_ = std::move(report);
  }
  return idle;
}

ExportQueue::Taken ExportQueue::take() {
  std::lock_guard lock(mutex_);
  Taken taken;
  for (std::size_t i = 0; i < count_; ++i) taken.milestones[i] = ring_[(first_ + i) % kMilestones];
  taken.count = std::exchange(count_, 0);
  first_ = 0;
  taken.latest = std::exchange(latest_, std::nullopt);
  taken.end = std::exchange(end_, std::nullopt);
  return taken;
}

void App::prepare_stage() {
  if (prepare_stage_ && !stage_prep_) stage_prep_ = prepare_stage_();
}

void App::start_export(exporter::Options options) {
  if (export_) {
    link_.export_failed("er loopt al een export");
    return;
  }
  if (!gpu_) return;
  const auto& loop = project_.loop;
  if (options.loop_only && loop && loop->enabled && loop->in && loop->out && *loop->out > *loop->in) {
    options.loop_in = *loop->in;
    options.loop_out = *loop->out;
  } else {
    options.loop_only = false;
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto queue = std::make_shared<ExportQueue>();
  exporter::Job job{project_, std::move(options), gpu_->norm16(), cancel};
  job.comps = std::make_shared<comps::CompSnapshot>(comps_->snapshot());
  // Made ahead (or still being made): the export takes it over.
  job.stage = std::move(stage_prep_);
  if (!job.comps->complete()) log::main().warn("export start terwijl nog niet alle compositie-frames binnen zijn");

  // The thread holds the queue only weakly: reports for an App that is gone are dropped.
  std::weak_ptr<ExportQueue> reports = queue;
  auto report = [reports, proxy = proxy_](exporter::Report r) {
    // One wake-up for reports the loop has not taken yet is enough.
    if (auto q = reports.lock()) {
      if (q->push(std::move(r))) proxy.wake();
    }
  };
  std::thread thread;
  try {
    thread = std::thread([runner = runner_, job = std::move(job), report]() mutable {
      pthread_setname_np(pthread_self(), "export");
      exporter::Report end = exporter::Failed{"export afgebroken"};
      // Every way out of the runner ends in Done or Failed, or the App would
      // take the export for running for good.
      try {
        auto result = runner(job, [&](exporter::Progress p) { report(p); });
        if (result) {
          end = exporter::Done{*result};
        } else {
          end = exporter::Failed{result.error()};
        }
      } catch (const std::exception& e) {
        end = exporter::Failed{e.what()};
      } catch (...) {
      }
      report(std::move(end));
    });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "export-thread\n");
    ::_exit(1);
  }
  export_ = RunningExport{std::move(cancel), std::move(queue), std::move(thread)};
  touch();
}

void App::drain_export() {
  if (!export_) return;
  auto taken = export_->queue->take();
  for (std::size_t i = 0; i < taken.count; ++i) {
    link_.export_progress(taken.milestones[i].done, taken.milestones[i].total);
  }
  if (taken.latest && gpu_) {
    gpu_->window().set_title("Strandel — exporteren " + std::to_string(taken.latest->done) + "/" +
                             std::to_string(taken.latest->total));
  }
  if (!taken.end) return;
  if (auto* d = std::get_if<exporter::Done>(&*taken.end)) {
    const auto path = d->path.string();
    log::main().info("export klaar: {}", path);
    link_.export_done(path);
  } else if (auto* f = std::get_if<exporter::Failed>(&*taken.end)) {
    log::main().error("export mislukt: {}", f->error);
    link_.export_failed(f->error);
  }
  // The end was its last report: the thread is finishing.
  reaper_.join(std::move(export_->thread));
  export_.reset();
  // The next export finds its context made.
  prepare_stage();
}

}  // namespace player
