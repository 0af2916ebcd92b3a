// Headless exports by the player's exporter against the ffmpeg program
// encoding the same source with the same encoder settings (libx264, preset
// medium, crf 23, AAC 192 kbit/s), in one run:
//   plain1080  a 10 s 1920×1080 30 fps clip with its sound, no grade (goal ≥ 0.7×)
//   plain720   a 6 s 1280×720 clip with its sound, no grade (goal ≥ 0.7×)
//   graded1080 the 1080p clip graded (exposure, saturation) under a caption,
//              against ffmpeg doing the same kind of work with its own
//              filters on the same clip, `eq` and `drawtext` (goal ≥ 0.9×)
// Name rows on the command line to run only those. The ratio is ffmpeg's
// time over ours.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "bench_support.h"
#include "exporter/run.h"
#include "exporter/runner.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace model = strandel::model;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int shell(const std::string& command) { return std::system(command.c_str()); }

// CPU seconds (user and system) of this process or of its finished children.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

model::Track track_of(const std::string& id, model::TrackType type, model::Clip clip) {
  model::Track t;
  t.id = id;
  t.type = type;
  t.clips.push_back(std::move(clip));
  return t;
}

model::Clip clip_of(const std::string& id, const std::string& type, const std::string& file, double seconds) {
  model::Clip c;
  c.id = id;
  c.type = type;
  if (!file.empty()) c.file = file;
  c.duration = seconds;
  return c;
}

struct Row {
  const char* name;
  const char* what;
  int width;
  int height;
  double seconds;
  bool graded;
  double goal;
  const char* peer_filters;  // ffmpeg's -vf for the same work, or none
};

constexpr Row kRows[] = {
    {"plain1080", "1920x1080 30 fps 10 s, no grade", 1920, 1080, 10, false, 0.7, nullptr},
    {"plain720", "1280x720 30 fps 6 s, no grade", 1280, 720, 6, false, 0.7, nullptr},
    {"graded1080", "1920x1080 30 fps 10 s, graded + caption", 1920, 1080, 10, true, 0.9,
     "eq=brightness=0.06:saturation=1.3,drawtext=text='Een ondertitel over het hele stuk':fontsize=48:"
     "fontcolor=white:x=(w-text_w)/2:y=h-th-60"},
};

bool wanted(const Row& row, int argc, char** argv) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], row.name) == 0) return true;
  }
  return false;
}

int run_row(const Row& row, const std::filesystem::path& root) {
  // Media roots hold files under 64 hexadecimal digits.
  const std::string name = std::string(60, 'a') + (row.width == 1920 ? "1080" : "0720") + ".mp4";
  const auto source = root / name;
  if (!std::filesystem::exists(source) &&
      shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(row.width) + "x" +
            std::to_string(row.height) + ":rate=30 -f lavfi -i sine=frequency=1000:sample_rate=48000 -t " +
            std::to_string(row.seconds) + " -c:v libx264 -pix_fmt yuv420p -c:a aac '" + source.string() + "'") != 0) {
    return std::fprintf(stderr, "cannot make the source\n"), 1;
  }

  player::exporter::Job job;
  job.project.settings = {static_cast<std::uint32_t>(row.width), static_cast<std::uint32_t>(row.height), 30};
  auto video = clip_of("c1", "video", name, row.seconds);
  if (row.graded) {
    model::Effects grade;
    grade.exposure = 0.3;
    grade.saturate = 130;
    video.effects = grade;
  }
  job.project.timeline.tracks.push_back(track_of("v1", model::TrackType::video, video));
  job.project.timeline.tracks.push_back(track_of("a1", model::TrackType::audio, clip_of("s1", "audio", name, row.seconds)));
  if (row.graded) {
    auto caption = clip_of("t1", "text", "", row.seconds);
    caption.text = "Een ondertitel over het hele stuk";
    caption.style = model::JsonValue::parse("{}");
    job.project.timeline.tracks.push_back(track_of("x1", model::TrackType::text, caption));
  }
  job.options.crf = 23;
  job.options.output = root / "ours.mp4";

  const double ours_cpu_start = cpu_seconds(RUSAGE_SELF);
  const auto ours_start = Clock::now();
  auto done = player::exporter::default_runner()(job, {});
  const double ours = seconds_since(ours_start);
  const double ours_cpu = cpu_seconds(RUSAGE_SELF) - ours_cpu_start;
  if (!done) return std::fprintf(stderr, "export: %s\n", done.error().c_str()), 1;

  const double theirs_cpu_start = cpu_seconds(RUSAGE_CHILDREN);
  const auto theirs_start = Clock::now();
  const std::string filters = row.peer_filters ? std::string(" -vf \"") + row.peer_filters + "\"" : "";
  if (shell("ffmpeg -nostdin -v error -y -i '" + source.string() + "'" + filters +
            " -c:v libx264 -preset medium -crf 23 -c:a aac -b:a 192k '" + (root / "theirs.mp4").string() + "'") != 0) {
    return std::fprintf(stderr, "ffmpeg failed\n"), 1;
  }
  const double theirs = seconds_since(theirs_start);
  const double theirs_cpu = cpu_seconds(RUSAGE_CHILDREN) - theirs_cpu_start;

  const double frames = row.seconds * 30;
  std::printf("%s: export %s, %.0f frames with sound\n", row.name, row.what, frames);
  std::printf("  ours:   %.1f fps (%.2f s, %.1f s CPU)\n", frames / ours, ours, ours_cpu);
  std::printf("  ffmpeg%s: %.1f fps (%.2f s, %.1f s CPU)\n", row.peer_filters ? " (eq, drawtext)" : "", frames / theirs, theirs,
              theirs_cpu);
  std::printf("  ratio:  %.2f (goal >= %.2f); of CPU time %.2f\n", theirs / ours, row.goal, theirs_cpu / ours_cpu);
  std::fflush(stdout);
  return 0;
}

int run(int argc, char** argv) {
  const std::filesystem::path root = bench::scratch_folder("export-bench");
  ::setenv("QUILLMOOR_MEDIA_ROOT", root.c_str(), 1);
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics
  int failed = 0;
  for (const Row& row : kRows) {
    if (wanted(row, argc, argv)) failed |= run_row(row, root);
  }
  std::filesystem::remove_all(root);
  return failed;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
