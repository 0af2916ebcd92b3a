// The frame loop: one picture of the project at the current time, the
// source slots behind it, the caption overlay and the window title.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app.h"
#include "log.h"
#include "strandel/text/caption.h"
#include "strandel/timeline.h"
#include "window/title.h"

namespace player {

namespace timeline = strandel::timeline;
using Tag = timeline::LayerKind::Tag;

// Returns the slot for a clip and source, making it on first use, and stamps last_use either way,
// which keeps gather() from retiring it. The decoder flag counts only when the slot is made. A
// source that does not resolve still gets a slot, without a decoder, so the path is not looked up
// again for as long as that slot lives.
Slot& App::slot_with(const std::string& clip_id, const std::string& source, bool decoder) {
  const Instant now = now_();
  auto key = slot_key(clip_id, source);
  if (auto it = slots_.find(key); it != slots_.end()) {
    it->second.last_use = now;
    return it->second;
  }
  Slot slot;
  slot.last_use = now;
  if (decoder) {
    if (auto path = resolver_.resolve(source)) {
      // Its thread wakes the loop when it has a picture, so a paused player can sleep meanwhile.
      slot.decoder.emplace(decode::Decoder::open(*path, [proxy = proxy_] { proxy.wake(); }));
    } else if (std::find(offline_.begin(), offline_.end(), source) == offline_.end()) {
      // offline_ remembers the source, so the warning comes once even when several clips use it.
      // start_audio() passes the same list on through sync_audio(), and title() shows its size.
      log::main().warn("bronbestand niet gevonden: {} (staat niet in de mediamap die de app klaarzet)",
                       source);
      offline_.push_back(source);
    }
  }
  return slots_.emplace(std::move(key), std::move(slot)).first->second;
}

// Unlike slot_with(), this neither makes a slot nor renews last_use, so a mere look does not
// lengthen a slot's life.
const Slot* App::find_slot(const std::string& key) const {
  auto it = slots_.find(key);
  return it == slots_.end() ? nullptr : &it->second;
}

window::Area App::area() const {
  if (!gpu_) return {};
  return {static_cast<float>(gpu_->width()), static_cast<float>(gpu_->height()),
          static_cast<float>(gpu_->window().scale_factor())};
}

namespace {

// Which slot a layer draws from.
std::string layer_key(const timeline::Layer& layer) {
  // Compositions and placeholders use an empty source, just as show_layer() does when it makes
  // their slots. If the two differed, frame() would not find the slot and would leave the layer
  // out.
  const bool named = layer.kind.tag == Tag::Video || layer.kind.tag == Tag::Image;
  return slot_key(layer.clip_id, named ? layer.file : std::string());
}

}  // namespace

// Brings the texture behind one layer up to date; drawing comes later, in frame(). Video takes
// whatever its decoder has ready. The other kinds compare slot.identity with what they want shown
// and upload only on a difference. Each upload raises the counter, from which gather() tells
// whether the picture changed.
void App::show_layer(const timeline::Layer& layer, std::uint32_t canvas_w, std::uint32_t canvas_h,
                     std::uint64_t& uploads) {
  auto& compositor = gpu_->compositor();
  const bool play = playing();
  switch (layer.kind.tag) {
    case Tag::Video: {
      Slot& slot = slot_with(layer.clip_id, layer.file, true);
      if (!slot.decoder) return;
      if (play) {
        // During playback the decoder is positioned once and then runs on by itself. toggle_play()
        // and restart_clock() clear running, which forces a new seek after a jump.
        if (!slot.running) {
          slot.decoder->seek_dir(true, layer.reverse, layer.source_time);
          slot.running = true;
        }
      } else {
        slot.decoder->seek_dir(false, false, layer.source_time);
      }
      // Without a new picture the slot keeps its previous texture, and that is what frame() draws.
      if (auto picture = slot.decoder->take_frame(!play, skipped_, layer.source_time)) {
        compositor.upload(slot.texture, *picture, layer.file);
        ++uploads;
      }
      return;
    }
    case Tag::Image: {
      const auto path = resolver_.resolve(layer.file);
      if (!path) {
        if (std::find(offline_.begin(), offline_.end(), layer.file) == offline_.end()) {
          log::main().warn("afbeelding niet gevonden: {} (staat niet in de mediamap die de app klaarzet)",
                           layer.file);
          offline_.push_back(layer.file);
        }
        return;
      }
      const auto picture = images_.get(*path);
      Slot& slot = slot_with(layer.clip_id, layer.file, false);
      // While the picture is still loading the identity stays different, so a later frame tries
      // again and uploads once it is there.
      if (picture && slot.identity != layer.file) {
        compositor.upload_rgba(slot.texture, (*picture)->width, (*picture)->height, (*picture)->pixels.data());
        slot.identity = layer.file;
        ++uploads;
      }
      return;
    }
    case Tag::Composition: {
      auto shown = comps_->get(layer.clip_id, layer.local_time);
      // The insert comes last in the condition and succeeds once per clip, so the warning is not
      // repeated on every frame.
      if (!shown && !comps_->has_set(layer.clip_id) && missing_comps_.insert(layer.clip_id).second) {
        log::main().warn("vormen/compositie {} staat in beeld, maar Strandel heeft er nog geen beelden voor gestuurd",
                         layer.clip_id);
      }
      // The slot is fetched before the check on shown, so a clip without a picture at this moment
      // still renews its last_use and keeps the texture it had.
      Slot& slot = slot_with(layer.clip_id, {}, false);
      if (!shown) return;
      // Each project brings a new store, whose frames may come under a key the last one used.
      std::string identity = fmt::format("{}\x1f{}", generation_, shown->label);
      if (slot.identity != identity) {
        compositor.upload_rgba(slot.texture, shown->picture->width, shown->picture->height,
                               shown->picture->pixels.data());
        slot.identity = std::move(identity);
        ++uploads;
      }
      return;
    }
    case Tag::Placeholder: {
      // The card is drawn to the canvas size, so the size is part of the identity: going from
      // 1920x1080 to 1280x720 makes a new card under the same label.
      std::string identity = fmt::format("{}\x1f{}x{}", layer.kind.label, canvas_w, canvas_h);
      Slot& slot = slot_with(layer.clip_id, {}, false);
      if (slot.identity != identity) {
        const auto card = textlayer::placeholder(layer.kind.label, canvas_w, canvas_h);
        compositor.upload_rgba(slot.texture, card.width, card.height, card.pixels.data());
        slot.identity = std::move(identity);
        ++uploads;
      }
      return;
    }
  }
}

// Handles every waiting answer in turn, so the last one decides what is visible. An answer without
// an overlay only hides it; the texture stays. gather() compares caption_results_ before and after
// to see whether anything came in.
void App::take_captions() {
  if (!text_) return;
  for (auto& answer : text_->take()) {
    overlay_visible_ = answer.overlay.has_value();
    if (answer.overlay && gpu_) {
      gpu_->compositor().upload_rgba(overlay_, answer.overlay->width, answer.overlay->height,
                                     answer.overlay->pixels.data());
      if (overlay_) overlay_->text_overlay = true;
    }
    result_key_ = answer.key;
    result_size_ = {answer.width, answer.height};
    ++caption_results_;
  }
}

// Asks the text worker for a new overlay only when the key, the canvas size or the project
// generation differs from the last job. Key 0 means no caption at this time: the overlay is hidden
// at once, without a job.
void App::send_caption_job(double s, std::uint32_t canvas_w, std::uint32_t canvas_h) {
  const std::uint64_t key = strandel::text::overlay_key(*snapshot_, s);
  if (key == 0) {
    overlay_visible_ = false;
    result_key_ = 0;
    result_size_ = {canvas_w, canvas_h};
    // Forgetting the last job makes a returning caption count as new: with keys 7, 0, 7 the second
    // 7 is sent again.
    caption_job_.reset();
    return;
  }
  const CaptionJob job{key, canvas_w, canvas_h, generation_};
  if (!caption_job_ || caption_job_->key != job.key || caption_job_->width != job.width ||
      caption_job_->height != job.height || caption_job_->generation != job.generation) {
    if (text_) text_->send(textlayer::Job{snapshot_, s, canvas_w, canvas_h, key});
    // Recorded before the answer is in, so the frames drawn meanwhile do not send the same job
    // again.
    caption_job_ = job;
    ++caption_jobs_;
  }
}

// Counts frames and uploads until the window has passed, then turns them into rates and starts
// over. It divides by the time really elapsed, as the closing frame usually lands a little late:
// 120 frames and 60 uploads in 2.0 s give 60 fps and 30 new pictures per second.
void App::update_stats(double s) {
  ++stats_frames_;
  const double elapsed = since(stats_start_);
  if (elapsed < kStatsWindow) return;
  fps_ = static_cast<double>(stats_frames_) / elapsed;
  new_per_second_ = static_cast<double>(stats_uploads_) / elapsed;
  stats_frames_ = 0;
  stats_uploads_ = 0;
  stats_start_ = platform::Clock::now();
  if (gpu_) gpu_->window().set_title(title(s));
}

// Brings all state up to the frame about to be drawn. Loop and end of playback come first, since
// they can move the time from which layers, decoders and captions are then chosen.
App::Gathered App::gather() {
  Gathered g;
  double t = current_time();
  const auto& loop = project_.loop;
  // Requiring in before out keeps an empty loop from restarting the clock on every frame. With in
  // at 2 s and out at 5 s, a frame at 5.01 s continues from 2 s.
  if (loop && loop->enabled && loop->in && loop->out && *loop->in < *loop->out && playing() && t >= *loop->out) {
    position_ = clamp(*loop->in);
    restart_clock(position_);
    t = current_time();
    send_state(t);
  }
  if (playing() && t >= duration_) {
    toggle_play();
    // Set after toggle_play(), which itself writes the current time, by now past the end, into
    // position_. A project of 10 s at 25 fps comes to rest at 9.96 s, on its last frame.
    position_ = std::max(duration_ - frame_time(), 0.0);
    t = position_;
    send_state(t);
  }
  if (playing()) {
    sync_audio(t);
    if (since(last_state_) >= kStateEvery) send_state(current_time());
  }

  // Read again here, because reaching the end above may have stopped playback.
  const bool play = playing();
  // While streaming plays, the picture is sampled 0.06 s ahead of the clock, so 4.00 s shows 4.06
  // s. Paused, the time is exact. Layers, upcoming clips and captions all use this one value,
  // which keeps them in step.
  g.s = streaming_ && play ? t + 0.06 : t;
  g.layers = timeline::layers_at(project_, g.s);
  std::vector<timeline::Upcoming> coming;
  if (play) coming = timeline::upcoming(project_, g.s, timeline::kUpcomingHorizon);
  g.canvas_w = std::max<std::uint32_t>(project_.settings.width, 2);
  g.canvas_h = std::max<std::uint32_t>(project_.settings.height, 2);
  comps_->poll();

  std::uint64_t uploads = 0;
  for (const auto& layer : g.layers) show_layer(layer, g.canvas_w, g.canvas_h, uploads);
  stats_uploads_ += uploads;
  uploads_total_ += uploads;
  if (!g.layers.empty() && uploads > 0) mark_activity();
  g.changed = uploads > 0;
  // Loads still under way are looked at again shortly: their threads do not wake the loop.
  g.polling = images_.pending() || comps_->pending();
  if (g.polling) mark_activity();

  // Starts the decoders of clips that are about to appear at their first source time. With running
  // already set, show_layer() does not seek again when the clip comes into view.
  for (const auto& u : coming) {
    Slot& slot = slot_with(u.clip_id, u.file, true);
    if (slot.decoder && !slot.running) {
      slot.decoder->seek_dir(true, u.reverse, u.source_time);
      slot.running = true;
    }
  }

  // Unused slots go before the frame looks any slot up, so that it never
  // holds one that is gone. The last whole frame is in use while it stays
  // up for pictures still on their way, however long they take.
  const Instant now = now_();
  if (keeping_) {
    for (const auto& layer : shown_layers_) {
      if (auto it = slots_.find(layer_key(layer)); it != slots_.end()) it->second.last_use = now;
    }
  }
  const auto before = slots_.size();
  for (auto it = slots_.begin(); it != slots_.end();) {
    // The cast cuts off to whole seconds, so with a limit of N a slot goes once N + 1 seconds have
    // passed without use.
    const auto unused = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_use).count();
    if (unused <= kSlotLifeSeconds) {
      ++it;
      continue;
    }
    // retire() needs the slot, so it comes before the erase that destroys it.
    retire(it->second);
    it = slots_.erase(it);
  }
  g.changed = g.changed || slots_.size() != before;

  const auto results = caption_results_;
  // Answers are taken before the next job is considered. When no caption is due,
  // send_caption_job() then has the last word and hides an overlay that a late answer just made
  // visible.
  take_captions();
  send_caption_job(g.s, g.canvas_w, g.canvas_h);
  g.changed = g.changed || caption_results_ != results;
  return g;
}

// Gathers, decides between the new layers and the last whole frame, then draws to the window or
// the stream. The slot pointers it collects stay valid because slots are removed only inside
// gather(), before any of them is taken.
void App::frame() {
  if (!gpu_) return;
  auto g = gather();
  const auto& layers = g.layers;
  const double s = g.s;
  sample_time_ = s;

  // A layer without a slot or texture stays null instead of being left out, so index i means the
  // same layer in both lists.
  const auto drawn_of = [this](const std::vector<timeline::Layer>& of) {
    std::vector<Slot*> out(of.size(), nullptr);
    for (std::size_t i = 0; i < of.size(); ++i) {
      auto it = slots_.find(layer_key(of[i]));
      if (it != slots_.end() && it->second.texture) out[i] = &it->second;
    }
    return out;
  };
  std::vector<Slot*> drawn = drawn_of(g.layers);
  // A source still on its way to its first picture (a decoder that has
  // neither failed nor ended, a still being loaded): the last whole frame
  // stays up instead of a black one.
  bool waiting = false;
  for (std::size_t i = 0; i < g.layers.size() && !waiting; ++i) {
    if (drawn[i]) continue;
    const auto& layer = g.layers[i];
    if (layer.kind.tag == Tag::Video) {
      const Slot* slot = find_slot(layer_key(layer));
      waiting = slot && slot->decoder && !slot->decoder->stats().failed.load() && !slot->decoder->stats().ended.load();
    } else if (layer.kind.tag == Tag::Image) {
      waiting = images_.pending();
    }
  }
  // With no earlier frame to hold, the new layers are drawn with their gaps. The next gather()
  // reads keeping_ to renew the slots of the held frame.
  keeping_ = waiting && !shown_layers_.empty();
  if (!waiting) {
    shown_layers_ = g.layers;
  } else if (keeping_) {
    // layers refers to g.layers and so follows this assignment; drawn has to be rebuilt to match
    // it.
    g.layers = shown_layers_;
    drawn = drawn_of(g.layers);
  }

  const auto area = this->area();
  const auto canvas = window::canvas_rect(area, project_.settings.width, project_.settings.height);
  auto strip = window::strip_rects(area, project_, duration_, s);

  auto& compositor = gpu_->compositor();
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (drawn[i]) compositor.prepare_grade(*drawn[i]->texture, layers[i].grade);
  }

  gpu::DrawList list;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (drawn[i]) list.layers.push_back({&*drawn[i]->texture, layers[i].transform, &layers[i].grade.params});
  }
  // A null grade marks the overlay as ungraded; render_stream() puts neutral parameters in its
  // place.
  if (overlay_visible_ && overlay_) list.layers.push_back({&*overlay_, timeline::Transform{}, nullptr});

  if (streaming_) {
    render_stream(list, s, g.canvas_w, g.canvas_h);
  } else {
    // Only the window gets the canvas background and the timeline strip; the stream carries just
    // the layers and captions.
    list.under.push_back(canvas);
    list.over = std::move(strip);
    list.viewport_x = canvas.x0;
    list.viewport_y = canvas.y0;
    list.viewport_w = canvas.x1 - canvas.x0;
    list.viewport_h = canvas.y1 - canvas.y0;
    list.canvas_w = static_cast<float>(g.canvas_w);
    list.canvas_h = static_cast<float>(g.canvas_h);
    // A failed draw returns before update_stats(), so it does not count towards the frame rate.
    if (auto done = gpu_->draw(std::move(list)); !done) {
      log::main().error("tekenen: {}", done.error());
      return;
    }
  }
  update_stats(s);
}

// Writes each layer's transform and grade for the canvas size first, then has the streamer render
// them in list order. The streamer is made at the first streamed frame and resized only when its
// target size changes.
void App::render_stream(const gpu::DrawList& list, double s, std::uint32_t canvas_w, std::uint32_t canvas_h) {
  auto& compositor = gpu_->compositor();
  static const strandel::color::GradeParams kNeutral{};
  std::vector<gpu::LayerTex*> layers;
  for (const auto& entry : list.layers) {
    compositor.write_layer(*entry.layer, entry.transform, entry.grade ? *entry.grade : kNeutral,
                           static_cast<float>(canvas_w), static_cast<float>(canvas_h));
    layers.push_back(entry.layer);
  }
  if (!streamer_) streamer_ = std::make_unique<stream::Streamer>(gpu::Format::rgba8, [proxy = proxy_] { proxy.wake(); });
  const auto size = stream::target_size(preview_width_, preview_height_, canvas_w, canvas_h);
  if (size != streamer_->size()) streamer_->resize(size.first, size.second);
  const double fps = project_.settings.fps > 1 ? project_.settings.fps : 30;
  // The sum of the two counters rises with each texture upload and each caption answer, so new
  // picture content shows even when the time stands still.
  streamer_->render(compositor, layers, playing(), generation_, caption_results_ + uploads_total_, s, fps);
  // Frames go on until the last rendered picture has left for the encoder.
  if (streamer_->in_flight()) mark_activity();
}

void App::send_stream_packets() {
  if (!streamer_) return;
  for (auto& packet : streamer_->take_packets()) {
    // Packets are taken out even when streaming has stopped, so leftovers are dropped here and do
    // not turn up in a later stream.
    if (!streaming_) continue;
    const nlohmann::json header = {{"type", "frame"},        {"key", packet.key},
                                   {"t", packet.t},          {"codec", packet.codec},
                                   {"width", packet.width},  {"height", packet.height},
                                   {"encodeMs", packet.encode_ms}};
    link_.binary(header, std::string_view(reinterpret_cast<const char*>(packet.bytes.data()), packet.bytes.size()));
  }
}

std::string App::title(double t) const {
  const double fps = project_.settings.fps;
  std::size_t decoders = 0, hardware = 0;
  std::uint64_t frames = 0, micros = 0;
  for (const auto& [key, slot] : slots_) {
    if (!slot.decoder) continue;
    ++decoders;
    const auto& stats = slot.decoder->stats();
    hardware += stats.hardware.load() ? 1 : 0;
    frames += stats.frames.load();
    micros += stats.decode_us.load();
  }
  // An average over all frames of all current decoders: 300000 µs over 60 frames gives 5.0 ms.
  // Before the first frame it is 0, which avoids dividing by zero.
  const double ms = frames == 0 ? 0.0 : static_cast<double>(micros) / 1000.0 / static_cast<double>(frames);
  std::string text = fmt::format(
      "{} — {} / {} — {:.0f} fps · {:.0f} nieuwe frames/s · {} decoders ({} hardware, {:.1f} ms/frame) · {} "
      "overgeslagen · piek-RAM {}",
      project_.name, window::timecode(t, fps), window::timecode(duration_, fps), fps_, new_per_second_, decoders,
      hardware, ms, skipped_, window::peak_ram());
  text += audio_title();
  const auto [received, expected] = comps_->progress();
  if (expected > 0 && received < expected) text += fmt::format(" · composities {}/{} frames", received, expected);
  if (!offline_.empty()) text += fmt::format(" · {} bron(nen) offline", offline_.size());
  return text;
}

}  // namespace player
