#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "appnap/activity.h"
#include "audio/output.h"
#include "comps/comps.h"
#include "exporter/gl_stage.h"
#include "exporter/options.h"
#include "exporter/runner.h"
#include "gpu/gpu.h"
#include "images/images.h"
#include "link/incoming.h"
#include "link/link.h"
#include "media/resolver.h"
#include "platform/event_loop.h"
#include "reaper.h"
#include "slot.h"
#include "stream/streamer.h"
#include "strandel/model.h"
#include "strandel/timeline.h"
#include "textlayer/text_layer.h"
#include "window/geometry.h"

// The player's whole state and the handler of the window event loop. Every
// member is touched only on the main thread; other threads reach the App
// through the loop's user events and the queues it polls.
namespace player {

using Instant = platform::Clock::time_point;

// The reports of a running export, from the "export" thread to the loop, in
// a fixed room whatever the loop's pace. The frame counts the link hears of
// (every tenth and the last) wait in a ring of kMilestones, whose oldest
// gives way once the loop falls that far behind; the other counts only set
// the window title, so only the newest of them is kept; the end (Done or
// Failed) has its own place and is never dropped.
class ExportQueue {
 public:
  static constexpr std::size_t kMilestones = 64;

  struct Taken {
    std::array<exporter::Progress, kMilestones> milestones{};  // oldest first
    std::size_t count = 0;                                       // of milestones
    std::optional<exporter::Progress> latest;
    std::optional<exporter::Report> end;
  };

  // True when nothing was waiting: the loop needs waking.
  bool push(exporter::Report report);
  // Everything waiting, leaving the queue empty.
  Taken take();

 private:
  std::mutex mutex_;
  std::array<exporter::Progress, kMilestones> ring_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::optional<exporter::Progress> latest_;
  std::optional<exporter::Report> end_;
};

struct RunningExport {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<ExportQueue> queue;
  std::thread thread;  // "export"; joined by the reaper once it has reported its end
};

// A drawn window frame, for tests: the frame's sample time and its pixels
// (RGBA, top row first), seen before it is presented.
struct FrameShot {
  double t = 0;
  bool playing = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::vector<std::uint8_t>* pixels = nullptr;
};
using FrameTap = std::function<void(const FrameShot&)>;

// What start-up hands to the App.
struct AppInit {
  strandel::model::Project project;
  media::Resolver resolver;
  link::Link link;
  platform::Proxy proxy;
  exporter::Runner runner;
  std::unique_ptr<textlayer::TextLayer> text;  // the caption thread
  std::optional<audio::AudioOut> audio;
  images::Images::Load still_load = images::load;  // what decodes a still
  // The output still being opened, taken over once it has come back.
  std::unique_ptr<audio::Opening> audio_opening = nullptr;
  // Makes the export's GPU context ahead of the export, from the start and
  // again after each export; empty: each export makes its own.
  exporter::PrepareStage prepare_stage = nullptr;
};

class App final : public platform::Handler {
 public:
  inline static const std::string kStreamReason = "Strandel-preview streamen";
  static constexpr double kIdleAfter = 0.6;        // seconds without activity before the loop sleeps
  static constexpr double kStateEvery = 0.1;       // seconds between state messages while playing
  static constexpr double kStreamTick = 1.0 / 60;  // the streaming pace, 16.667 ms
  static constexpr int kSlotLifeSeconds = 3;       // whole seconds unused a slot outlives
  static constexpr double kStatsWindow = 0.5;      // seconds between title updates
  static constexpr double kHoldAtMost = 0.5;       // seconds a command burst may hold the frame back
  static constexpr double kLookAgain = 0.01;       // seconds between looks at work that does not wake the loop
  using Now = std::function<Instant()>;

  explicit App(AppInit init);
  ~App() override;

  // The event loop's four calls.
  void resumed(platform::EventLoop& loop) override;
  void user_event(platform::EventLoop& loop, platform::Envelope& event) override;
  void window_event(platform::EventLoop& loop, const platform::WindowEvent& event) override;
  void about_to_wait(platform::EventLoop& loop) override;

  // One event from the link.
  void handle(link::Incoming event);
  // What the program exits with once the loop has ended.
  int exit_code() const { return exit_code_; }

  // The clock.
  double current_time() const;
  double frame_time() const;
  double clamp(double x) const;
  bool playing() const { return play_start_.has_value(); }
  void toggle_play();
  void restart_clock(double x);
  void start_audio(double x);
  void sync_audio(double x);

  // One picture of the project at the current time.
  void frame();
  // The slot of one source of one clip, created when missing; stamps its use.
  Slot& slot_with(const std::string& clip_id, const std::string& source, bool decoder);
  const Slot* find_slot(const std::string& key) const;
  // Tests: sees every drawn window frame; set before the loop starts.
  void set_frame_tap(FrameTap tap) { frame_tap_ = std::move(tap); }
  // The instant slots are stamped with; tests move it.
  void set_clock(Now now) { now_ = std::move(now); }
  Instant now() const { return now_(); }
  // Pictures sent to the GPU since the start.
  std::uint64_t uploads() const { return uploads_total_; }
  // Caption jobs sent to the caption thread since the start.
  std::uint64_t caption_jobs() const { return caption_jobs_; }
  // The window in physical pixels with its scale factor.
  window::Area area() const;
  // Marks activity and asks for a redraw.
  void touch();
  std::string title(double t) const;
  // Sends every finished preview packet while streaming; drops them otherwise.
  void send_stream_packets();
  stream::Streamer* streamer() { return streamer_.get(); }
  // The title's audio part: the output with its voices, or " · geen audio".
  std::string audio_title() const;
  audio::AudioOut* audio() { return audio_ ? &*audio_ : nullptr; }
  // Takes over the output once its opening has come back; a clock already
  // running goes on from where it is, now following the output.
  void take_audio();
  bool audio_opening() const { return audio_opening_ != nullptr; }
  images::Images& images() { return images_; }
  comps::Comps& comps() { return *comps_; }

  const strandel::model::Project& project() const { return project_; }
  std::shared_ptr<const strandel::model::Project> snapshot() const { return snapshot_; }
  std::uint64_t generation() const { return generation_; }
  double duration() const { return duration_; }
  const std::vector<double>& cut_points() const { return cut_points_; }
  const media::Resolver& resolver() const { return resolver_; }
  const std::vector<std::string>& offline() const { return offline_; }
  gpu::Gpu* gpu() { return gpu_ ? &*gpu_ : nullptr; }
  bool streaming() const { return streaming_; }
  std::pair<std::uint32_t, std::uint32_t> preview_size() const { return {preview_width_, preview_height_}; }
  double position() const { return position_; }

 private:
  // What a frame shows, gathered from the sources without drawing.
  struct Gathered {
    double s = 0;
    std::vector<strandel::timeline::Layer> layers;
    std::uint32_t canvas_w = 2;
    std::uint32_t canvas_h = 2;
    bool changed = false;  // new pictures, captions or slots since the last look
    bool polling = false;  // loads under way whose threads do not wake the loop
  };
  Gathered gather();
  // Whether a burst of commands still holds the frame back.
  bool holding();
  void start_export(exporter::Options options);
  void prepare_stage();
  void drain_export();
  void send_state(double t);
  void set_stream(const link::SetStream& stream);
  void load_project(strandel::model::Project project);
  // Lets a slot go: its decoder ends on the reaper.
  void retire(Slot& slot);
  double since(Instant then) const;
  // The frame loop's parts.
  void show_layer(const strandel::timeline::Layer& layer, std::uint32_t canvas_w, std::uint32_t canvas_h,
                  std::uint64_t& uploads);
  void take_captions();
  void send_caption_job(double s, std::uint32_t canvas_w, std::uint32_t canvas_h);
  void update_stats(double s);
  void render_stream(const gpu::DrawList& list, double s, std::uint32_t canvas_w, std::uint32_t canvas_h);
  // Window input.
  void key_down(std::int32_t key);
  void scrub();
  void mark_activity() { last_activity_ = platform::Clock::now(); }

  // Ends the workers the loop lets go of, and at the end the rest: declared
  // first, it is joined after every other member has handed its own over.
  Reaper reaper_;

  // Project.
  strandel::model::Project project_;
  std::shared_ptr<const strandel::model::Project> snapshot_;
  std::uint64_t generation_ = 0;
  double duration_ = 0;
  std::vector<double> cut_points_;

  // Media.
  media::Resolver resolver_;
  std::vector<std::string> offline_;
  images::Images images_;
  // Replaced with each project.
  std::unique_ptr<comps::Comps> comps_ = std::make_unique<comps::Comps>();
  std::unordered_map<std::string, Slot> slots_;
  std::set<std::string> missing_comps_;
  // The layers of the last frame whose pictures had all arrived: drawn again
  // while a seek's new pictures are still being decoded.
  std::vector<strandel::timeline::Layer> shown_layers_;
  bool keeping_ = false;  // the last frame drew them in place of the layers of its time
  Now now_ = [] { return platform::Clock::now(); };

  // Window and GPU.
  std::optional<gpu::Gpu> gpu_;
  platform::EventLoop* loop_ = nullptr;

  // Link.
  link::Link link_;
  platform::Proxy proxy_;
  bool link_up_ = false;
  int exit_code_ = 0;

  // Clock; while playing it follows the audio output when there is one.
  std::optional<audio::AudioOut> audio_;
  std::unique_ptr<audio::Opening> audio_opening_;
  double position_ = 0;
  std::optional<Instant> play_start_;
  double origin_ = 0;

  // Preview.
  bool streaming_ = false;
  std::uint32_t preview_width_ = 1280;
  std::uint32_t preview_height_ = 720;
  std::optional<appnap::imp::Activity> activity_;
  std::unique_ptr<stream::Streamer> streamer_;

  // Captions: jobs out, overlays back.
  std::unique_ptr<textlayer::TextLayer> text_;
  struct CaptionJob {
    std::uint64_t key = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t generation = 0;
  };
  std::optional<CaptionJob> caption_job_;
  std::uint64_t result_key_ = 0;
  std::pair<std::uint32_t, std::uint32_t> result_size_{0, 0};
  bool overlay_visible_ = false;
  std::optional<gpu::LayerTex> overlay_;
  std::uint64_t caption_results_ = 0;
  std::uint64_t caption_jobs_ = 0;

  // Export.
  exporter::Runner runner_;
  exporter::PrepareStage prepare_stage_;
  std::shared_ptr<exporter::StagePrep> stage_prep_;  // for the next export
  std::optional<RunningExport> export_;

  // Input.
  float cursor_x_ = 0;
  float cursor_y_ = 0;
  bool shift_ = false;
  bool scrubbing_ = false;

  // Timing.
  Instant last_activity_;
  Instant frame_tick_;
  Instant last_state_;
  Instant stats_start_;
  double sample_time_ = 0;  // of the frame being drawn
  std::optional<Instant> hold_since_;  // a frame waits for the rest of a command burst
  bool held_ = false;                  // a redraw came while the burst held it

  // Statistics.
  std::uint64_t stats_frames_ = 0;
  std::uint64_t stats_uploads_ = 0;
  std::uint64_t uploads_total_ = 0;
  std::uint64_t skipped_ = 0;
  double fps_ = 0;
  double new_per_second_ = 0;

  FrameTap frame_tap_;
};

}  // namespace player
