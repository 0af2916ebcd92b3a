#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gpu/compositor.h"
#include "strandel/model.h"
#include "strandel/text/caption.h"
#include "strandel/text/font_book.h"

// Captions rendered off the main thread: the frame loop sends jobs and
// takes finished overlays; the exporter renders in place with TextExport.
namespace player::textlayer {

using strandel::text::FontBook;
using strandel::text::Overlay;

struct Job {
  std::shared_ptr<const strandel::model::Project> project;
  double t = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t key = 0;  // the project's overlay key at t; never 0
};

struct Answer {
  std::uint64_t key = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<Overlay> overlay;  // nothing: nothing to draw for this key
};

// What draws one overlay; the caption renderer unless a test gives another.
using Render = std::function<std::optional<Overlay>(const strandel::model::Project& project, std::uint32_t width,
                                                    std::uint32_t height, const FontBook& book, double t)>;
Render caption_render();

class TextLayer {
 public:
  // Starts the thread "text"; fails with "text-thread" when it cannot.
  // Without a book the thread takes the process's own. `answered` runs on that thread after each answer (to wake the loop).
  static std::expected<std::unique_ptr<TextLayer>, std::string> start(std::shared_ptr<const FontBook> book,
                                                                      Render render = caption_render(),
                                                                      std::function<void()> answered = {});
  TextLayer(const TextLayer&) = delete;
  TextLayer& operator=(const TextLayer&) = delete;
  // Closes the job queue and waits for the thread.
  ~TextLayer();

  // Answers the loop has not taken yet past this many give way, oldest
  // first: the loop takes them every frame, and only the newest is drawn.
  static constexpr std::size_t kAnswersKept = 4;

  // Never waits. A job still waiting is replaced: only the newest is drawn.
  void send(Job job);
  // Every waiting answer, oldest first, without waiting.
  std::vector<Answer> take();

 private:
  TextLayer() = default;
  void run();

  std::shared_ptr<const FontBook> book_;
  Render render_;
  std::function<void()> answered_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Job> job_;
  bool closed_ = false;
  std::deque<Answer> answers_;
  std::thread thread_;
};

// The caption overlay of one export run, re-rendered only when the
// project's overlay key changes.
class OverlayCache {
 public:
  explicit OverlayCache(std::shared_ptr<const FontBook> book, Render render = caption_render());
  // The overlay at t, or nothing when none shows; `changed`: whether it is
  // another one than the last call's.
  std::shared_ptr<const Overlay> at(const strandel::model::Project& project, std::uint32_t width,
                                    std::uint32_t height, double t, bool* changed = nullptr);

 private:
  std::uint64_t last_key_ = 0;
  std::shared_ptr<const FontBook> book_;
  Render render_;
  std::shared_ptr<const Overlay> shown_;
};

// The same overlay uploaded as a layer of the export's compositor.
class TextExport {
 public:
  explicit TextExport(std::shared_ptr<const FontBook> book, Render render = caption_render());
  // The overlay layer at t, or nothing when no overlay shows.
  gpu::LayerTex* layer(gpu::Compositor& compositor, const strandel::model::Project& project, std::uint32_t width,
                       std::uint32_t height, double t);
  // What the shown overlay paints: x0, y0, x1, y1 (x1 and y1 exclusive).
  const std::array<std::uint32_t, 4>& painted() const { return painted_; }

 private:
  std::array<std::uint32_t, 4> painted_{};
  OverlayCache overlays_;
  std::optional<gpu::LayerTex> layer_;
  bool shown_ = false;
};

// The placeholder card for an empty or missing source, with the process's book.
Overlay placeholder(std::optional<std::string_view> label, std::uint32_t width, std::uint32_t height);

}  // namespace player::textlayer
