/*
 * Draws caption overlays on a thread of their own or in the caller's. TextLayer has one job slot
 * and a short queue of answers under one mutex: send fills the slot, run renders and queues the
 * answer, take empties the queue. For exports, OverlayCache renders when the overlay key changes
 * and TextExport uploads the result as a layer.
 */
#include "textlayer/text_layer.h"

#include <pthread.h>

#include "textlayer/fonts.h"

namespace player::textlayer {

Render caption_render() {
  return [](const strandel::model::Project& project, std::uint32_t width, std::uint32_t height, const FontBook& book,
            double t) { return strandel::text::render_text_overlay(project, width, height, book, t); };
}

std::expected<std::unique_ptr<TextLayer>, std::string> TextLayer::start(std::shared_ptr<const FontBook> book,
                                                                        Render render,
                                                                        std::function<void()> answered) {
  std::unique_ptr<TextLayer> layer(new TextLayer());
  layer->book_ = std::move(book);
  layer->render_ = std::move(render);
  layer->answered_ = std::move(answered);
  try {
    // The fields run reads without the lock are set before this line. The bare pointer stays good
    // because the layer sits on the heap and its destructor joins the thread.
    layer->thread_ = std::thread([raw = layer.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("text-thread"));
  }
  pthread_setname_np(layer->thread_.native_handle(), "text");
  return layer;
}

TextLayer::~TextLayer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, or the wake could fall between the thread's check and its wait and be
    // lost.
    closed_ = true;
  }
  wake_.notify_all();
  // Not joinable when start could not create the thread and drops the layer.
  if (thread_.joinable()) thread_.join();
}

void TextLayer::send(Job job) {
  {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
  }
  wake_.notify_one();
}

std::vector<Answer> TextLayer::take() {
  std::lock_guard lock(mutex_);
  std::vector<Answer> out(std::make_move_iterator(answers_.begin()), std::make_move_iterator(answers_.end()));
  answers_.clear();
  return out;
}

void TextLayer::run() {
  if (!book_) book_ = fonts::book();
  const FontBook& book = *book_;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || job_; });
      // Tested before the job, so a job still waiting at shutdown is dropped.
      if (closed_) return;
      // Jobs sent meanwhile replaced each other unrendered: the overlay catches up with the playhead.
      job = std::move(*job_);
      job_.reset();
    }
    // Without a project, or when the render throws, the answer still goes out under its key with
    // no overlay.
    Answer answer{job.key, job.width, job.height, std::nullopt};
    if (job.project) {
      try {
        // Rendered without the lock, so send and take never wait for a drawing.
        answer.overlay = render_(*job.project, job.width, job.height, book, job.t);
      } catch (const std::exception&) {
        // A caption that cannot be drawn draws nothing; the thread goes on.
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      // With answers 1 to 4 untaken, the fifth pushes out 1.
      if (answers_.size() == kAnswersKept) answers_.pop_front();
      answers_.push_back(std::move(answer));
    }
    // Called after the lock is released, so the callback may itself call take.
    if (answered_) answered_();
  }
}

OverlayCache::OverlayCache(std::shared_ptr<const FontBook> book, Render render)
    : book_(std::move(book)), render_(std::move(render)) {}

std::shared_ptr<const Overlay> OverlayCache::at(const strandel::model::Project& project, std::uint32_t width,
                                                std::uint32_t height, double t, bool* changed) {
  const std::uint64_t key = strandel::text::overlay_key(project, t);
  if (changed) *changed = key != last_key_;
  // Only the key is compared: a new width or height alone does not render again, so keep one size
  // per cache.
  if (key != last_key_) {
    last_key_ = key;
    shown_.reset();
    // Key 0 means no overlay. last_key_ starts at 0 too, so a run that opens without captions
    // reports no change.
    if (key != 0) {
      const FontBook empty;
      if (auto overlay = render_(project, width, height, book_ ? *book_ : empty, t)) {
        shown_ = std::make_shared<const Overlay>(std::move(*overlay));
      }
    }
  }
  return shown_;
}

TextExport::TextExport(std::shared_ptr<const FontBook> book, Render render)
    : overlays_(std::move(book), std::move(render)) {}

gpu::LayerTex* TextExport::layer(gpu::Compositor& compositor, const strandel::model::Project& project,
                                 std::uint32_t width, std::uint32_t height, double t) {
  bool changed = false;
  const auto overlay = overlays_.at(project, width, height, t, &changed);
  if (changed) {
    // Cleared first: a change to no overlay, or an upload that leaves no layer, then shows
    // nothing. The old texture stays in layer_.
    shown_ = false;
    if (overlay) {
      compositor.upload_rgba(layer_, overlay->width, overlay->height, overlay->pixels.data());
      if (layer_) {
        layer_->text_overlay = true;
        shown_ = true;
        painted_ = {overlay->x0, overlay->y0, overlay->x1, overlay->y1};
      }
    }
  }
  return layer_ && shown_ ? &*layer_ : nullptr;
}

Overlay placeholder(std::optional<std::string_view> label, std::uint32_t width, std::uint32_t height) {
  return strandel::text::render_placeholder(label, width, height, *fonts::book());
}

}  // namespace player::textlayer
