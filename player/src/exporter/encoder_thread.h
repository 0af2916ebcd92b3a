#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "decode/frame.h"
#include "exporter/muxer.h"

// The muxer of an export on a thread of its own, fed in output order: while
// it converts and encodes one picture, the export thread composes the next.
// At most `depth` pictures wait or are being encoded; the export thread
// waits for a free canvas once they are all taken.
namespace player::exporter {

class EncoderThread {
 public:
  EncoderThread(Muxer& muxer, std::size_t canvas_bytes, std::size_t depth = 2);
  // Stops after the job at hand; work still queued is dropped.
  ~EncoderThread();
  EncoderThread(const EncoderThread&) = delete;
  EncoderThread& operator=(const EncoderThread&) = delete;

  // A canvas (canvas_bytes long) to compose the next picture into, once one
  // is free.
  std::vector<std::uint8_t> canvas();
  // A canvas that will not be queued after all.
  void give_back(std::vector<std::uint8_t> canvas);

  // Each queues its job and returns the first error of any job done so
  // far, so that the export stops at the first failure.
  std::expected<void, std::string> picture(std::vector<std::uint8_t> rgba, std::int64_t pts);
  std::expected<void, std::string> nv12(decode::Frame frame, std::int64_t pts);
  // Layers drawn on this thread, the caption over them.
  std::expected<void, std::string> scene(YuvScene scene, std::int64_t pts);
  std::expected<void, std::string> audio(std::vector<float> samples);
  // Waits for every queued job, then flushes the encoders and closes the
  // file; the thread ends.
  std::expected<void, std::string> finish();

 private:
  struct Job {
    enum class Kind { picture, nv12, scene, audio, finish } kind;
    std::int64_t pts = 0;
    std::vector<std::uint8_t> rgba;
    std::optional<decode::Frame> frame;
    std::vector<float> samples;
    std::optional<YuvScene> scene{};
  };

  std::expected<void, std::string> push(Job job, bool video);
  void work();

  Muxer& muxer_;
  const std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::size_t canvases_ = 0;  // made so far, at most depth + 1
  std::size_t canvas_bytes_;
  std::size_t video_in_flight_ = 0;
  std::optional<std::string> error_;
  bool finished_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace player::exporter
