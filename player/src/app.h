#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appnap/activity.h"
#include "audio/output.h"
#include "comps/comps.h"
#include "exporter/options.h"
#include "exporter/runner.h"
#include "gpu/gpu.h"
#include "images/images.h"
#include "link/incoming.h"
#include "link/link.h"
#include "media/resolver.h"
#include "platform/event_loop.h"
#include "strandel/model.h"
#include "textlayer/text_layer.h"

// The player's whole state and the handler of the window event loop. Every
// member is touched only on the main thread; other threads reach the App
// through the loop's user events and the queues it polls.
namespace player {

using Instant = platform::Clock::time_point;

// The reports of a running export, filled by the "export" thread.
class ExportQueue {
 public:
  void push(exporter::Report report);
  std::vector<exporter::Report> take();

 private:
  std::mutex mutex_;
  std::vector<exporter::Report> items_;
};

struct RunningExport {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<ExportQueue> queue;
};

// What start-up hands to the App.
struct AppInit {
  strandel::model::Project project;
  media::Resolver resolver;
  link::Outbox outbox;
  platform::Proxy proxy;
  exporter::Runner runner;
  std::unique_ptr<textlayer::TextLayer> text;  // the caption thread
  std::optional<audio::AudioOut> audio;
};

class App final : public platform::Handler {
 public:
  inline static const std::string kStreamReason = "Strandel-preview streamen";
  static constexpr double kIdleAfter = 0.6;        // seconds without activity before the loop sleeps
  static constexpr double kStateEvery = 0.1;       // seconds between state messages while playing
  static constexpr double kStreamTick = 1.0 / 60;  // the streaming pace, 16.667 ms

  explicit App(AppInit init);
  ~App() override;

  // The event loop's four calls.
  void resumed(platform::EventLoop& loop) override;
  void user_event(platform::EventLoop& loop, platform::Envelope& event) override;
  void window_event(platform::EventLoop& loop, const platform::WindowEvent& event) override;
  void about_to_wait(platform::EventLoop& loop) override;

  // One event from the link.
  void handle(link::Incoming event);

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
  // Marks activity and asks for a redraw.
  void touch();
  std::string title(double t) const;
  // The title's audio part: the output with its voices, or " · geen audio".
  std::string audio_title() const;
  audio::AudioOut* audio() { return audio_ ? &*audio_ : nullptr; }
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
  bool link_up() const { return link_up_; }
  bool streaming() const { return streaming_; }
  std::pair<std::uint32_t, std::uint32_t> preview_size() const { return {preview_width_, preview_height_}; }
  bool export_running() const { return export_.has_value(); }
  double position() const { return position_; }

 private:
  void start_export(exporter::Options options);
  void drain_export();
  void send_state(double t);
  void set_stream(const link::SetStream& stream);
  void load_project(strandel::model::Project project);
  double since(Instant then) const;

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
  // The slot table and the caption layer join here.

  // Window and GPU.
  std::optional<gpu::Gpu> gpu_;
  platform::EventLoop* loop_ = nullptr;

  // Link.
  link::Outbox outbox_;
  platform::Proxy proxy_;
  bool link_up_ = false;

  // Clock; while playing it follows the audio output when there is one.
  std::optional<audio::AudioOut> audio_;
  double position_ = 0;
  std::optional<Instant> play_start_;
  double origin_ = 0;

  // Preview.
  bool streaming_ = false;
  std::uint32_t preview_width_ = 1280;
  std::uint32_t preview_height_ = 720;
  std::optional<appnap::imp::Activity> activity_;

  // Captions: jobs out, overlays back.
  std::unique_ptr<textlayer::TextLayer> text_;

  // Export.
  exporter::Runner runner_;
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
};

}  // namespace player
