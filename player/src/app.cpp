#include "app.h"

#include <unistd.h>

#include <cstdio>
#include <type_traits>
#include <utility>

#include "log.h"
#include "media/kinds.h"
#include "quillmoor/link/message.h"
#include "source_key.h"
#include "strandel/timeline.h"

namespace player {

namespace qlink = quillmoor::link;

App::App(AppInit init)
    : project_(std::move(init.project)),
      snapshot_(std::make_shared<const strandel::model::Project>(project_)),
      duration_(strandel::timeline::duration(project_)),
      cut_points_(strandel::timeline::cut_points(project_)),
      resolver_(std::move(init.resolver)),
      images_(std::move(init.still_load)),
      link_(std::move(init.link)),
      proxy_(std::move(init.proxy)),
      audio_(std::move(init.audio)),
      audio_opening_(std::move(init.audio_opening)),
      text_(std::move(init.text)),
      runner_(std::move(init.runner)),
      prepare_stage_(std::move(init.prepare_stage)) {
  const auto now = platform::Clock::now();
  last_activity_ = frame_tick_ = last_state_ = stats_start_ = now;
}

App::~App() {
  if (export_) {
    export_->cancel->store(true);
    reaper_.join(std::move(export_->thread));
  }
  // Textures go while their GL context still exists.
  streamer_.reset();
  for (auto& [key, slot] : slots_) retire(slot);
  slots_.clear();
  overlay_.reset();
  reaper_.take(std::move(comps_));
  // An unused context is destroyed on its own thread, which may still be
  // making it; an output may still be opening: neither holds the exit.
  if (stage_prep_) reaper_.take(std::move(stage_prep_));
  if (audio_opening_) reaper_.take(std::move(audio_opening_));
}

void App::retire(Slot& slot) {
  if (!slot.decoder) return;
  reaper_.take(std::move(*slot.decoder));
  slot.decoder.reset();
}

double App::since(Instant then) const {
  return std::chrono::duration<double>(platform::Clock::now() - then).count();
}

void App::touch() {
  last_activity_ = platform::Clock::now();
  if (gpu_) gpu_->window().request_redraw();
}

std::string App::audio_title() const { return audio_ ? audio_->title_part() : std::string(" · geen audio"); }

void App::resumed(platform::EventLoop& loop) {
  loop_ = &loop;
  if (gpu_) return;
  log::main().info("Strandel-speler, versie {} (protocol {})", qlink::kPlayerBuild, qlink::kProtocol);
  // The export's context is made beside the window's.
  prepare_stage();
  auto window = loop.create_window("Strandel — " + project_.name, 1440, 900);
  if (!window) {
    std::fprintf(stderr, "venster: %s\n", window.error().c_str());
    ::_exit(1);
  }
  auto gpu = gpu::Gpu::create(std::move(*window));
  if (!gpu) {
    log::main().error("{}", gpu.error());
    loop.exit();
    return;
  }
  log::main().info("GPU: {}", gpu->description());
  gpu_.emplace(std::move(*gpu));
  if (frame_tap_) {
    gpu_->set_frame_tap([this](std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& pixels) {
      frame_tap_(FrameShot{sample_time_, playing(), width, height, &pixels});
    });
  }
}

void App::user_event(platform::EventLoop& loop, platform::Envelope& event) {
  loop_ = &loop;
  if (auto* incoming = dynamic_cast<platform::Boxed<link::Incoming>*>(&event)) handle(std::move(incoming->value));
}

void App::load_project(strandel::model::Project project) {
  // The export takes its copy of this project: it shows stills as the window does.
  media::stills_by_file(project);
  const auto new_key = source_key(project);
  const auto old_key = source_key(project_);
  snapshot_ = std::make_shared<const strandel::model::Project>(project);
  ++generation_;
  // Each project brings its own composition frames; the old decoder thread
  // may be inside a picture, so it ends on the reaper.
  reaper_.take(std::exchange(comps_, std::make_unique<comps::Comps>()));
  project_ = std::move(project);
  duration_ = strandel::timeline::duration(project_);
  cut_points_ = strandel::timeline::cut_points(project_);
  if (new_key != old_key) {
    auto resolver = media::Resolver::create();
    if (!resolver) {
      // The session folder is gone: nothing can be played any more.
      std::fprintf(stderr, "%s\n", resolver.error().c_str());
      ::_exit(1);
    }
    resolver_ = std::move(*resolver);
    offline_.clear();
  }
  for (auto& [key, slot] : slots_) slot.running = false;
  if (gpu_) gpu_->window().set_title(title(current_time()));
}

void App::set_stream(const link::SetStream& stream) {
  streaming_ = stream.on;
  preview_width_ = stream.width;
  preview_height_ = stream.height;
  // The new activity begins before the old one ends, so one is always held while streaming.
  std::optional<appnap::imp::Activity> next;
  if (stream.on) next.emplace(appnap::imp::Activity::begin(kStreamReason));
  activity_ = std::move(next);
  if (streamer_) streamer_->request_key();
  if (gpu_) gpu_->window().set_visible(!stream.on);
  if (stream.on) {
    log::main().info("beeld naar de preview van Strandel ({}×{})", stream.width, stream.height);
  } else {
    log::main().info("beeld in het eigen venster");
  }
}

void App::handle(link::Incoming event) {
  link_.event_taken();
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, link::LinkDown>) {
          exit_code_ = e.code;
          if (loop_) loop_->exit();
        } else if constexpr (std::is_same_v<E, link::LinkUp>) {
          link_up_ = true;
          log::main().info("Strandel gekoppeld");
          if (gpu_) link_.hello(gpu_->description());
        } else if constexpr (std::is_same_v<E, link::Hello>) {
          if (e.protocol > qlink::kProtocol) {
            log::main().warn(
                "deze speler is ouder dan Strandel (protocol {} < {}): werk de speler bij en bouw hem opnieuw",
                qlink::kProtocol, e.protocol);
          } else if (e.protocol < qlink::kProtocol) {
            log::main().warn(
                "Strandel in de browser is ouder dan deze speler (protocol {} < {}): herlaad Strandel met "
                "Ctrl+Shift+R",
                e.protocol, qlink::kProtocol);
          }
        } else if constexpr (std::is_same_v<E, link::LoadProject>) {
          load_project(std::move(e.project));
        } else if constexpr (std::is_same_v<E, link::Seek> || std::is_same_v<E, link::Pause>) {
          if (playing()) toggle_play();
          position_ = clamp(e.t);
        } else if constexpr (std::is_same_v<E, link::Play>) {
          if (playing()) toggle_play();
          position_ = clamp(e.t);
          toggle_play();
        } else if constexpr (std::is_same_v<E, link::CompBegin>) {
          log::main().info("vormen/compositie binnen: clip {}, {} frames @ {} fps", e.clip_id, e.count, e.fps);
          comps_->begin(e.clip_id, e.key, e.count, e.fps);
        } else if constexpr (std::is_same_v<E, link::CompFrame>) {
          log::main().debug("vormen/compositie-beeld {} ({} bytes) voor {}", e.index, e.bytes.size(), e.key);
          comps_->frame(e.key, e.index, std::move(e.bytes));
        } else if constexpr (std::is_same_v<E, link::CompEnd>) {
          log::main().info("vormen/compositie compleet: {}", e.key);
          comps_->end(e.key);
        } else if constexpr (std::is_same_v<E, link::StartExport>) {
          start_export(std::move(e.options));
        } else if constexpr (std::is_same_v<E, link::CancelExport>) {
          if (export_) export_->cancel->store(true);
        } else if constexpr (std::is_same_v<E, link::SetStream>) {
          set_stream(e);
        } else if constexpr (std::is_same_v<E, link::RequestKeyFrame>) {
          // Only a streamer can make a key frame; without one there is nothing to do.
          if (streamer_) streamer_->request_key();
        } else if constexpr (std::is_same_v<E, link::Log>) {
          log::main().info("Strandel: {}", e.text);
        }
      },
      event);
  touch();
}

bool App::holding() {
  if (!link_.backlog()) {
    hold_since_.reset();
    return false;
  }
  const auto now = platform::Clock::now();
  if (!hold_since_) hold_since_ = now;
  // A stream of commands that never ends still lets a frame through now and then.
  if (since(*hold_since_) < kHoldAtMost) return true;
  hold_since_ = now;
  return false;
}

void App::about_to_wait(platform::EventLoop& loop) {
  loop_ = &loop;
  take_audio();
  drain_export();
  send_stream_packets();
  const auto now = platform::Clock::now();
  const auto look_again = now + std::chrono::duration_cast<platform::Clock::duration>(
                                    std::chrono::duration<double>(kLookAgain));
  // Commands come first: the frame waits until the burst is handled.
  if (holding()) {
    loop.wait_until(look_again);
    return;
  }
  if (held_) {
    held_ = false;
    if (gpu_) gpu_->window().request_redraw();
  }
  if (streaming_) {
    if (!playing() && since(last_activity_) >= kIdleAfter) {
      // Paused: a worker's new picture or caption starts frames again.
      const auto g = gather();
      if (g.changed) {
        mark_activity();
      } else {
        if (g.polling) {
          loop.wait_until(look_again);
        } else {
          loop.wait_for_event();
        }
        return;
      }
    }
    if (now >= frame_tick_) {
      frame();
      send_stream_packets();
      const auto tick = std::chrono::duration_cast<platform::Clock::duration>(std::chrono::duration<double>(kStreamTick));
      frame_tick_ = std::max(frame_tick_ + tick, now);
    }
    loop.wait_until(frame_tick_);
    return;
  }
  if (playing()) {
    // The loop paces redraws at the display's rate.
    if (gpu_) gpu_->window().request_redraw();
    loop.poll();
    return;
  }
  // Paused: a frame only when something changed. Workers that found a new
  // picture or caption woke the loop; a hidden window draws nothing.
  bool polling = false;
  if (gpu_ && gpu_->window().visible()) {
    const auto g = gather();
    if (g.changed) gpu_->window().request_redraw();
    polling = g.polling;
  }
  if (polling) {
    loop.wait_until(look_again);
  } else {
    loop.wait_for_event();
  }
}

void App::send_state(double t) {
  if (!link_up_) return;
  link_.state(t, playing());
  last_state_ = platform::Clock::now();
}

}  // namespace player
