// Headless exports by the player's exporter against the ffmpeg program
// encoding the same source with the same encoder settings (libx264, preset
// medium, crf 23, AAC 192 kbit/s), in one run:
//   plain1080  a 10 s 1920×1080 30 fps clip with its sound, no grade (goal ≥ 0.7×)
//   plain720   a 6 s 1280×720 clip with its sound, no grade (goal ≥ 0.7×)
//   graded1080 the 1080p clip graded (exposure, saturation) under a caption,
//              against ffmpeg doing the same kind of work with its own
//              filters on the same clip, `eq` and `drawtext` (goal ≥ 0.9×)
// Name rows on the command line to run only those, and give a number for the
// rounds (3 unless told); the rounds alternate which side goes first. The
// ratios are ffmpeg's time and CPU over ours, by round, with their spread
// and the load.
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
  bool named = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], row.name) == 0) return true;
    named |= std::atoi(argv[i]) == 0;
  }
  return !named;
}

// A number on the command line is the count of rounds (3 unless told).
int rounds_asked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::atoi(argv[i]) > 0) return std::atoi(argv[i]);
  return 3;
}

int run_row(const Row& row, const std::filesystem::path& root, int rounds) {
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

  const std::string filters = row.peer_filters ? std::string(" -vf \"") + row.peer_filters + "\"" : "";
  const std::string peer = "ffmpeg -nostdin -v error -y -i '" + source.string() + "'" + filters +
                           " -c:v libx264 -preset medium -crf 23 -c:a aac -b:a 192k '" + (root / "theirs.mp4").string() +
                           "'";
  std::vector<double> ours, ours_cpu, theirs, theirs_cpu;
  bool failed = false;
  bench::Alternation alternation;
  alternation.run(
      rounds,
      [&](int) {
        const double cpu_start = bench::cpu_seconds(RUSAGE_SELF);
        const auto start = Clock::now();
        auto done = player::exporter::default_runner()(job, {});
        ours.push_back(seconds_since(start));
        ours_cpu.push_back(bench::cpu_seconds(RUSAGE_SELF) - cpu_start);
        if (!done) failed = true, std::fprintf(stderr, "export: %s\n", done.error().c_str());
      },
      [&](int) {
        const double cpu_start = bench::cpu_seconds(RUSAGE_CHILDREN);
        theirs.push_back(bench::timed(peer));
        theirs_cpu.push_back(bench::cpu_seconds(RUSAGE_CHILDREN) - cpu_start);
      });
  if (failed) return 1;

  const double frames = row.seconds * 30;
  std::vector<double> speed, cpu;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    speed.push_back(theirs[i] / ours[i]);
    cpu.push_back(theirs_cpu[i] / ours_cpu[i]);
  }
  std::printf("%s: export %s, %.0f frames with sound\n", row.name, row.what, frames);
  std::printf("  ours:   %s s, CPU %s s\n", bench::spread(ours).c_str(), bench::spread(ours_cpu, 1).c_str());
  std::printf("  ffmpeg%s: %s s, CPU %s s\n", row.peer_filters ? " (eq, drawtext)" : "", bench::spread(theirs).c_str(),
              bench::spread(theirs_cpu, 1).c_str());
  char goal[32];
  std::snprintf(goal, sizeof goal, ">= %.2f", row.goal);
  bench::print_ratio("ratio of its time over ours", speed, goal, alternation);
  bench::print_ratio("ratio of its CPU over ours", cpu, "", alternation);
  return 0;
}

int run(int argc, char** argv) {
  const std::filesystem::path root = bench::scratch_folder("export-bench");
  ::setenv("QUILLMOOR_MEDIA_ROOT", root.c_str(), 1);
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics
  int failed = 0;
  for (const Row& row : kRows) {
    if (wanted(row, argc, argv)) failed |= run_row(row, root, rounds_asked(argc, argv));
  }
  std::filesystem::remove_all(root);
  return failed;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
