/*
 * Runs a Muxer on a worker thread behind one job queue. Pictures, frames, scenes and sound go
 * through push() into jobs_; work() takes them out in the same order, calls the muxer without
 * holding the lock and puts used canvases back into free_. One mutex guards the shared state and
 * one condition variable signals its changes, so a waiter rechecks its own condition on each wake.
 * The first error sticks: it empties the queue, ends the worker and comes back from later calls to
 * push() and finish().
 */
#include "exporter/encoder_thread.h"

#include <pthread.h>

#include <exception>

extern "C" {
#include <libavutil/frame.h>
}

namespace player::exporter {

// The muxer is held by reference and must outlive this object. A depth of 0 becomes 1, since
// push() would otherwise wait for room that can never come.
EncoderThread::EncoderThread(Muxer& muxer, std::size_t canvas_bytes, std::size_t depth)
    : muxer_(muxer), depth_(depth < 1 ? 1 : depth), canvas_bytes_(canvas_bytes) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "export-encode");
    work();
  });
}

EncoderThread::~EncoderThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// With depth 2, a canvas is made while the count is 0, 1 or 2, so three exist at most. A new one
// is zeroed; a recycled one still holds its old pixels.
std::vector<std::uint8_t> EncoderThread::canvas() {
  std::unique_lock lock(mutex_);
  // One canvas more than may be queued: the one being composed.
  changed_.wait(lock, [&] { return !free_.empty() || canvases_ <= depth_; });
  if (free_.empty()) {
    ++canvases_;
    // Counted under the lock but allocated outside it, so the worker need not wait while the
    // memory is filled.
    lock.unlock();
    return std::vector<std::uint8_t>(canvas_bytes_, 0);
  }
  auto canvas = std::move(free_.back());
  free_.pop_back();
  return canvas;
}

void EncoderThread::give_back(std::vector<std::uint8_t> canvas) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(canvas));
  }
  changed_.notify_all();
}

std::expected<void, std::string> EncoderThread::picture(std::vector<std::uint8_t> rgba, std::int64_t pts) {
  Job job{Job::Kind::picture, pts, std::move(rgba), {}, {}};
  return push(std::move(job), true);
}

std::expected<void, std::string> EncoderThread::nv12(decode::Frame frame, std::int64_t pts) {
  Job job{Job::Kind::nv12, pts, {}, std::move(frame), {}};
  return push(std::move(job), true);
}

std::expected<void, std::string> EncoderThread::scene(YuvScene scene, std::int64_t pts) {
  Job job{Job::Kind::scene, pts, {}, {}, {}, std::move(scene)};
  return push(std::move(job), true);
}

std::expected<void, std::string> EncoderThread::audio(std::vector<float> samples) {
  Job job{Job::Kind::audio, 0, {}, {}, std::move(samples)};
  return push(std::move(job), false);
}

// Only video waits for room. Sound is queued at once and not counted, yet keeps its place among
// the pictures.
std::expected<void, std::string> EncoderThread::push(Job job, bool video) {
  std::unique_lock lock(mutex_);
  if (video) changed_.wait(lock, [&] { return error_ || video_in_flight_ < depth_; });
  if (error_ || finished_) {
    // A refused picture still hands its canvas back, or canvas() could run out of them.
    if (job.kind == Job::Kind::picture) free_.push_back(std::move(job.rgba));
    lock.unlock();
    changed_.notify_all();
    return std::unexpected(error_.value_or("encode: finished"));
  }
  if (video) ++video_in_flight_;
  jobs_.push_back(std::move(job));
  lock.unlock();
  changed_.notify_all();
  return {};
}

std::expected<void, std::string> EncoderThread::finish() {
  std::unique_lock lock(mutex_);
  // After an error the worker has ended, so a finish job would never be taken out.
  if (!finished_ && !error_) {
    jobs_.push_back(Job{Job::Kind::finish, 0, {}, {}, {}});
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return finished_ || error_; });
  if (error_) return std::unexpected(*error_);
  return {};
}

void EncoderThread::work() {
  for (;;) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();

    std::expected<void, std::string> done;
    // Nothing may escape this thread: a throw becomes the export's failure,
    // as it would on the export thread.
    try {
      switch (job.kind) {
        case Job::Kind::picture:
          done = muxer_.encode_picture(job.rgba, job.pts);
          break;
        case Job::Kind::nv12:
          done = muxer_.encode_nv12(*job.frame, job.pts);
          job.frame.reset();
          break;
        case Job::Kind::scene:
          done = muxer_.encode_scene(*job.scene, job.pts);
          job.scene.reset();
          break;
        case Job::Kind::audio:
          done = muxer_.push_audio(job.samples);
          break;
        case Job::Kind::finish:
          done = muxer_.finish();
          break;
      }
    } catch (const std::exception& e) {
      done = std::unexpected(std::string(e.what()));
    } catch (...) {
      done = std::unexpected(std::string("encode: failed"));
    }

    lock.lock();
    // The canvas comes back whether or not encoding worked.
    if (job.kind == Job::Kind::picture) free_.push_back(std::move(job.rgba));
    if (job.kind == Job::Kind::picture || job.kind == Job::Kind::nv12 || job.kind == Job::Kind::scene) {
      --video_in_flight_;
    }
    if (!done && !error_) error_ = done.error();
    if (error_) {
      // Nothing after a failure reaches the file.
      for (auto& rest : jobs_) {
        if (rest.kind == Job::Kind::picture) free_.push_back(std::move(rest.rgba));
      }
      jobs_.clear();
      video_in_flight_ = 0;
    }
    const bool last = job.kind == Job::Kind::finish || error_.has_value();
    if (job.kind == Job::Kind::finish && done) finished_ = true;
    lock.unlock();
    changed_.notify_all();
    if (last) return;
  }
}

}  // namespace player::exporter
