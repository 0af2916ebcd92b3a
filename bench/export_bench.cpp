// A 10 s 1080p30 project (a full-frame test pattern with its sound and a
// caption) exported headless by the player's exporter, against the ffmpeg
// program encoding the same source with the same encoders. Prints both
// rates in frames per second and their ratio (goal: at least 0.7).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "exporter/run.h"
#include "exporter/runner.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace model = strandel::model;

constexpr double kSeconds = 10;
constexpr double kFrames = kSeconds * 30;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int shell(const std::string& command) { return std::system(command.c_str()); }

model::Track track_of(const std::string& id, model::TrackType type, model::Clip clip) {
  model::Track t;
  t.id = id;
  t.type = type;
  t.clips.push_back(std::move(clip));
  return t;
}

model::Clip clip_of(const std::string& id, const std::string& type, const std::string& file) {
  model::Clip c;
  c.id = id;
  c.type = type;
  if (!file.empty()) c.file = file;
  c.duration = kSeconds;
  return c;
}

int run() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-export-bench-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(tmpl.data());
  const std::string name = std::string(64, 'a') + ".mp4";
  const auto source = root / name;
  if (shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i "
            "sine=frequency=1000:sample_rate=48000 -t 10 -c:v libx264 -pix_fmt yuv420p -c:a aac '" +
            source.string() + "'") != 0) {
    return std::fprintf(stderr, "cannot make the source\n"), 1;
  }
  ::setenv("QUILLMOOR_MEDIA_ROOT", root.c_str(), 1);
  ::setenv("STRANDEL_SOFTWARE", "1", 1);

  player::exporter::Job job;
  job.project.settings = {1920, 1080, 30};
  job.project.timeline.tracks.push_back(track_of("v1", model::TrackType::video, clip_of("c1", "video", name)));
  job.project.timeline.tracks.push_back(track_of("a1", model::TrackType::audio, clip_of("s1", "audio", name)));
  auto caption = clip_of("t1", "text", "");
  caption.text = "Een ondertitel over het hele stuk";
  caption.style = model::JsonValue::parse("{}");
  job.project.timeline.tracks.push_back(track_of("x1", model::TrackType::text, caption));
  job.media_folder = root;
  job.options.crf = 23;
  job.options.output = root / "ours.mp4";

  const auto ours_start = Clock::now();
  auto done = player::exporter::default_runner()(job, {});
  const double ours = seconds_since(ours_start);
  if (!done) return std::fprintf(stderr, "export: %s\n", done.error().c_str()), 1;

  const auto theirs_start = Clock::now();
  if (shell("ffmpeg -nostdin -v error -y -i '" + source.string() +
            "' -c:v libx264 -preset medium -crf 23 -c:a aac -b:a 192k '" + (root / "theirs.mp4").string() + "'") != 0) {
    return std::fprintf(stderr, "ffmpeg failed\n"), 1;
  }
  const double theirs = seconds_since(theirs_start);

  std::printf("export 1920x1080 30 fps, %.0f frames with sound and a caption\n", kFrames);
  std::printf("ours:   %.1f fps (%.2f s)\n", kFrames / ours, ours);
  std::printf("ffmpeg: %.1f fps (%.2f s)\n", kFrames / theirs, theirs);
  std::printf("ratio:  %.2f (goal >= 0.70)\n", theirs / ours);
  std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main() { return run(); }
