/*
 * Decides whether a preview frame is due, produces it and passes its pixels to the encoder thread.
 * Each render first moves earlier readbacks along and queues the finished ones, then either hands
 * over a decoded picture directly or draws into a free slot, so a drawn frame reaches the queue in
 * a later render at the earliest. The two queues and the spare buffers are shared with the thread
 * and lock themselves. A wanted key frame stays wanted until a frame takes it on, and is wanted
 * again if the full job queue refuses that frame.
 */
#include "stream/streamer.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

extern "C" {
#include <libavutil/frame.h>
}

namespace player::stream {
namespace {

// Rounds first and then clears the lowest bit, so 607 becomes 606, and 0 or 1 becomes 2.
std::uint32_t even_side(double v) {
  auto n = static_cast<std::uint32_t>(std::round(v));
  n &= ~1u;
  return std::max<std::uint32_t>(n, 2);
}

// The decoded picture of a frame whose one layer is an 8-bit BT.709
// video-range picture drawn as it is over the whole canvas (no grade, fade,
// placement or turn): drawing it would only scale it to the stream size.
std::shared_ptr<const AVFrame> untouched(const std::vector<gpu::LayerTex*>& layers) {
  if (layers.size() != 1 || layers[0] == nullptr) return nullptr;
  const gpu::LayerTex& layer = *layers[0];
  const AVFrame* picture = layer.picture.get();
  const bool plain = layer.kind == gpu::kKindNv12 && layer.variant == 0 && layer.opaque && layer.fills_canvas &&
                     !layer.text_overlay && layer.bind_group && layer.kr == 0.2126f && layer.kb == 0.0722f;
  if (!plain || picture == nullptr || picture->format != AV_PIX_FMT_NV12 ||
      static_cast<std::uint32_t>(picture->width) != layer.width ||
      static_cast<std::uint32_t>(picture->height) != layer.height) {
    return nullptr;
  }
  // Sharing the pointer keeps the picture alive while the job waits, even if the layer moves on to
  // another.
  return layer.picture;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t request_w, std::uint32_t request_h,
                                                    std::uint32_t project_w, std::uint32_t project_h) {
  // Raising zero sides to 2 keeps the divisions below defined.
  const double rw = std::max<std::uint32_t>(request_w, 2);
  const double rh = std::max<std::uint32_t>(request_h, 2);
  const double pw = std::max<std::uint32_t>(project_w, 2);
  const double ph = std::max<std::uint32_t>(project_h, 2);
  // A 1280×720 box and a 1080×1920 project give min(1.185, 0.375, 1, 1) = 0.375, so 405×720, which
  // becomes 404×720.
  const double s = std::min({rw / pw, rh / ph, 1.0, 1920.0 / std::max(pw, ph)});
  return {even_side(pw * s), even_side(ph * s)};
}

// ---------------------------------------------------------------- queues

JobQueue::Offer JobQueue::offer(Job job) {
  {
    // A unique_lock, so that a refusal can let go of the queue before the buffer goes back under
    // the lock of `Spares`.
    std::unique_lock lock(mutex_);
    if (closed_ || jobs_.size() >= kJobQueue) {
      const Offer refused = closed_ ? Offer::closed : Offer::full;
      lock.unlock();
      if (job.spares) job.spares->give(std::move(job.rgba));
      return refused;
    }
    jobs_.push_back(std::move(job));
  }
  // Notified after unlocking, so the woken thread does not run straight into a held mutex.
  wake_.notify_one();
  return Offer::accepted;
}

std::optional<Job> JobQueue::pop() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
  // Closing wins over waiting jobs: those still queued are not encoded, which keeps shutdown
  // short.
  if (closed_) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

// False once closed, which the encode loop takes as its signal to end.
bool PacketQueue::push(std::vector<Packet> packets) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  for (auto& p : packets) packets_.push_back(std::move(p));
  return true;
}

std::vector<Packet> PacketQueue::take() {
  std::lock_guard lock(mutex_);
  // Leaves an empty list behind, so the caller goes through the packets without holding the lock.
  // Packets queued before closing can still be taken.
  return std::exchange(packets_, {});
}

void PacketQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

// ---------------------------------------------------------------- Streamer

Streamer::Streamer(gpu::Format format, std::function<void()> packed, EncodeBody body) : format_(format) {
  try {
    // The thread holds its own references to the queues and does not capture `this`, so it touches
    // no other member of the streamer.
    thread_ = std::thread([jobs = jobs_, packets = packets_, packed = std::move(packed), body = std::move(body)] {
      pthread_setname_np(pthread_self(), "stream-encode");
      body(
          [&] { return jobs->pop(); },
           [&](std::vector<Packet> p) {
             if (!packets->push(std::move(p))) return false;
             if (packed) packed();
             return true;
           });
      // Whatever comes after the thread is gone finds the queue closed.
      jobs->close();
    });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "stream-thread\n");
    std::_Exit(1);
  }
}

Streamer::~Streamer() {
  // Both queues close before the join: the first wakes a thread waiting for a job, the second
  // makes its next push fail. Without the first, the join could wait forever.
  jobs_->close();
  packets_->close();
  if (thread_.joinable()) thread_.join();
  // Buffers still mapped or pending are released with the target.
  if (target_) {
    for (auto& slot : target_->slots) release(slot);
  }
}

// Frees a slot from whichever state it is in. The buffer is unmapped before the state says free,
// so a slot that is taken again starts with an unmapped buffer.
void Streamer::release(Readback& slot) {
  slot.buffer->unmap();
  slot.state->store(0, std::memory_order_release);
}

// Frames still on their way are given up. The new target is made by the next render that draws,
// and clearing `last_render_` keeps that render from being skipped as a repeat.
void Streamer::resize(std::uint32_t width, std::uint32_t height) {
  width_ = width;
  height_ = height;
  if (target_) {
    for (auto& slot : target_->slots) release(slot);
  }
  target_.reset();
  last_render_.reset();
  key_wanted_ = true;
}

bool Streamer::in_flight() const {
  if (!target_) return false;
  return std::any_of(target_->slots.begin(), target_->slots.end(),
                     [](const Readback& slot) { return slot.state->load(std::memory_order_acquire) != 0; });
}

// A wanted key frame passes both skip tests in `render`, so even an unchanged still picture is
// produced again.
void Streamer::request_key() {
  key_wanted_ = true;
  last_render_.reset();
}

// Moves slots along without waiting: from 1 to 2 when `copy` is set, and from 2 to 3 once the
// buffer is mapped.
void Streamer::poll(gpu::Device& device, bool copy) {
  device.poll();
  if (!target_) return;
  // Frames drawn in an earlier render are copied back before this render's
  // passes are submitted: by now the GPU has mostly finished them, where a
  // copy right behind the passes would wait for them all (a software
  // rasteriser finishes the frame inside the copy call).
  bool copied = false;
  for (auto& slot : target_->slots) {
    if (!copy || slot.state->load(std::memory_order_acquire) != 1) continue;
    copy_back(slot);
    copied = true;
  }
  // Gives a mapping asked for just now the chance to be seen in this same call.
  if (copied) device.poll();
  for (auto& slot : target_->slots) {
    if (slot.state->load(std::memory_order_acquire) != 2) continue;
    switch (slot.buffer->map_state()) {
      case gpu::Buffer::MapState::mapped:
        slot.state->store(3, std::memory_order_release);
        break;
      case gpu::Buffer::MapState::unmapped:
        // No mapping is there or on its way, so the frame is given up; otherwise the slot would
        // stay taken and hold back every newer frame.
        release(slot);
        break;
      case gpu::Buffer::MapState::pending:
        break;
    }
  }
}

void Streamer::copy_back(Readback& slot) {
  gpu::copy_texture_to_buffer(*slot.rgba, *slot.buffer, 0, target_->stride);
  slot.state->store(2, std::memory_order_release);
  // Asked for after the copy, so that the mapped bytes are those of this frame.
  slot.buffer->map_read();
}

// Queues the ready frames by sequence number and stops at the first that is not ready, as packets
// must keep the order of drawing.
void Streamer::deliver() {
  if (!target_) return;
  Target& target = *target_;
  const std::size_t row = static_cast<std::size_t>(target.width) * 4;
  const std::size_t h = target.height;
  for (;;) {
    // The oldest frame in flight goes first; a newer one that is ready waits for it.
    Readback* next = nullptr;
    for (auto& slot : target.slots) {
      if (slot.state->load(std::memory_order_acquire) != 0 && (!next || slot.sequence < next->sequence)) next = &slot;
    }
    if (!next || next->state->load(std::memory_order_acquire) != 3) return;
    const auto mapped = next->buffer->mapped();
    std::vector<std::uint8_t> bytes;
    // The last row needs no padding. With rows of 400 bytes, a stride of 512 and 10 rows, 512 · 9
    // + 400 = 5,008 bytes are enough.
    if (h > 0 && mapped.size() >= target.stride * (h - 1) + row) {
      bytes = spares_->take();
      if (target.stride == row) {
        bytes.assign(mapped.begin(), mapped.begin() + static_cast<std::ptrdiff_t>(row * h));
      } else {
        // A padded buffer is copied row by row, because the encoder expects rows without gaps.
        bytes.resize(row * h);
        for (std::size_t y = 0; y < h; ++y) {
          std::copy_n(mapped.data() + y * target.stride, row, bytes.data() + y * row);
        }
      }
    }
    // Only after the copy, since unmapping ends access to the mapped bytes.
    release(*next);
    if (bytes.size() != row * h) continue;  // unreadable: dropped
    const bool key = next->key;
    Job job{.nv12 = {}, .rgba = std::move(bytes), .picture = {}, .width = target.width, .height = target.height,
            .t = next->t, .key = key, .spares = spares_};
    switch (jobs_->offer(std::move(job))) {
      case JobQueue::Offer::accepted:
        break;
      case JobQueue::Offer::full:
        ++counts_.dropped;
        // The refused frame was to be the key frame, so the wish passes to the next one rendered.
        if (key) key_wanted_ = true;
        break;
      case JobQueue::Offer::closed:
        break;
    }
  }
}

// Each slot gets its own texture and a buffer sized by the padded stride, which may exceed four
// bytes a pixel.
void Streamer::make_target(gpu::Device& device) {
  Target target;
  target.width = width_;
  target.height = height_;
  target.stride = gpu::padded_row(width_, gpu::Format::rgba8);
  const std::size_t size = static_cast<std::size_t>(target.stride) * height_;
  for (std::size_t i = 0; i < kSlots; ++i) {
    Readback slot;
    slot.rgba = gpu::Texture::create(
        {.label = "stream-rgba", .format = format_, .width = width_, .height = height_, .render_target = true});
    slot.buffer = gpu::Buffer::create(device, "stream-readback", size, gpu::usage::map_read | gpu::usage::copy_dst);
    target.slots.push_back(std::move(slot));
  }
  target_ = std::move(target);
}

void Streamer::render(gpu::Compositor& compositor, const std::vector<gpu::LayerTex*>& layers, bool playing,
                      std::uint64_t generation, std::uint64_t changes, double t, double fps) {
  auto& device = compositor.device();
  poll(device, true);
  deliver();
  // The width is 0 until the first resize, so nothing is drawn before a stream size is set.
  if (width_ < 2) return;
  if (playing) {
    // A NaN or a rate below 1 counts as 1 frame a second, which keeps the division below finite.
    const double rate = std::isnan(fps) ? 1.0 : std::max(fps, 1.0);
    // Limits output to about the frame rate: at 25 fps a frame is due after 0.036 s, not the full
    // 0.040, so slight jitter skips none. The absolute difference lets a jump backwards through as
    // well.
    if (!key_wanted_ && std::abs(t - last_playing_t_) < 0.9 / rate) return;
  } else if (!key_wanted_ && last_render_ == LastRender{t, generation, changes}) {
    return;
  }
  // Only with nothing drawn still on its way, so that frames keep their order.
  if (auto picture = untouched(layers); picture && !in_flight()) {
    const bool key = key_wanted_;
    // Cleared before the offer and set again if the queue is full, so the request is not lost.
    key_wanted_ = false;
    Job job{.nv12 = {}, .rgba = {}, .picture = std::move(picture), .width = width_, .height = height_, .t = t,
            .key = key, .spares = {}};
    if (jobs_->offer(std::move(job)) == JobQueue::Offer::full) {
      ++counts_.dropped;
      if (key) key_wanted_ = true;
    }
    last_render_ = LastRender{t, generation, changes};
    if (playing) last_playing_t_ = t;
    ++counts_.rendered;
    ++counts_.direct;
    return;
  }
  if (!target_) make_target(device);
  Target& target = *target_;
  Readback* slot = nullptr;
  for (auto& s : target.slots) {
    if (s.state->load(std::memory_order_acquire) == 0) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    ++counts_.no_free_slot;
    // Nothing has been recorded yet, so a wanted key frame stays wanted and the same still picture
    // is tried again at the next render.
    return;
  }

  {
    auto pass = gpu::RenderPass::offscreen(*slot->rgba, {0, 0, 0, 1});
    // The same shader variants as the window: a layer pays only for the steps it uses.
    const gpu::Pipeline* bound = nullptr;
    for (const auto* layer : layers) {
      if (!layer || !layer->bind_group) continue;
      const gpu::Pipeline& variant = compositor.pipeline_for(*layer, target.width, target.height);
      // Neighbouring layers often share a variant, so the pipeline is set only when it changes.
      if (bound != &variant) pass.set_pipeline(*(bound = &variant));
      // Layers are drawn in list order, each over the ones before; an opaque one replaces what
      // lies under it and needs no blending.
      pass.set_blending(!layer->opaque);
      pass.set_bind_group(*layer->bind_group);
      pass.draw(6, 0, 1);
    }
    pass.end();
  }
  slot->state->store(1, std::memory_order_release);
  slot->t = t;
  slot->key = key_wanted_;
  // Slots are reused in whatever order they fall free, so this rising number, not the slot's
  // position, tells `deliver` which frame is oldest.
  slot->sequence = ++sequence_;

  key_wanted_ = false;
  last_render_ = LastRender{t, generation, changes};
  if (playing) last_playing_t_ = t;
  ++counts_.rendered;
  device.flush();
  // With `copy` false the frame just drawn stays in state 1 until the next render, while older
  // mappings may still move on.
  poll(device, false);
}

}  // namespace player::stream
