#include "entry.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

#include "app.h"
#include "link/link.h"
#include "log.h"
#include "textlayer/text_layer.h"
#include "strandel/timeline.h"

namespace player {
namespace {

constexpr rlim_t kMaxFileSize = 1'073'741'824;

int fail(const char* reason) {
  std::fprintf(stderr, "%s\n", reason);
  return 1;
}

}  // namespace

int run_player_program(int argc, char** argv, RunOptions options) {
  log::init();
  av_log_set_level(AV_LOG_ERROR);
  if (argc != 2 || std::string_view(argv[1]) != "--quillmoor-ipc") return 2;
  const rlimit limit{kMaxFileSize, kMaxFileSize};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  // A closed output is an error for the writer, not a signal.
  std::signal(SIGPIPE, SIG_IGN);

  strandel::model::Project project;  // 1920×1080 at 30 fps, nothing on it
  auto resolver = media::Resolver::create();
  if (!resolver) return fail(resolver.error().c_str());

  if (log::main().should_log(spdlog::level::info)) {
    log::main().info("project «{}»: {}×{} @ {} fps, {:.1f} s, {} beeldclips", project.name, project.settings.width,
                     project.settings.height, project.settings.fps, strandel::timeline::duration(project),
                     strandel::timeline::video_clips(project).size());
  }

  auto loop = platform::EventLoop::create();
  if (!loop) return fail("event loop");
  auto proxy = (*loop)->proxy();
  auto text = textlayer::TextLayer::start(nullptr, textlayer::caption_render(), [proxy] { proxy.wake(); });
  if (!text) return fail(text.error().c_str());
  link::Ends ends;
  // The app names the one file the player's exports go to.
  if (const char* file = std::getenv("QUILLMOOR_EXPORT_FILE")) ends.export_file = file;
  auto link = link::start([proxy](link::Incoming&& event) { return proxy.send(std::move(event)); }, std::move(ends));

  // The output opens beside the window and GPU set-up; the App takes it
  // when it has come back.
  std::optional<audio::AudioOut> audio;
  auto opening = audio::Opening::start([proxy] { proxy.wake(); });
  if (!opening) audio = audio::AudioOut::open();
  // The App's end stops and joins every worker, the link's threads last.
  App app(AppInit{std::move(project), std::move(*resolver), std::move(link), proxy, std::move(options.runner),
                  std::move(*text), std::move(audio), std::move(options.still_load), std::move(opening),
                  std::move(options.prepare_stage)});
  app.set_frame_tap(std::move(options.frame_tap));
  (*loop)->run(app);
  return app.exit_code();
}

}  // namespace player
