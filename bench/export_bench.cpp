// Headless exports by the player's exporter against the ffmpeg program
// encoding the same source with the same encoder settings (libx264, preset
// medium, crf 23, AAC 192 kbit/s, threads left to both), in one run:
//   plain1080  a 20 s 1920×1080 30 fps clip with its sound, no grade; also
//              the encoder alone (ffmpeg encoding the same decoded pictures
//              read from a pipe), goal: our job ≤ 1.05× of it
//   plain720   a 6 s 1280×720 clip with its sound, no grade
//   small360   a 60 s 640×360 clip with its sound, no grade (goal ≥ 0.95×),
//              with the encoder alone as for plain1080
//   small360long  the same at 300 s
//   graded1080 a 10 s 1080p clip graded (exposure, saturation) under a
//              caption, against ffmpeg's `eq` and `drawtext` (goal ≥ 0.9×)
//   six1080    six layers over 10 s at 1080p: a graded clip, a second clip
//              at 50 % opacity, two stills placed small, one of them turned,
//              two captions; against ffmpeg's graph of the same layers (eq,
//              overlay, scale, transpose, drawtext). Both sides also export
//              the one-layer 10 s clip in the same round, for the growth.
//              Goal ≥ 1.0× and growth no steeper than ffmpeg's.
// Each side runs as a process of its own (ours: this program started again
// with --ours), so start-up and library loading count alike; CPU seconds are
// each process's user and system time from wait4. Name rows on the command
// line to run only those, and give a number for the rounds (3 unless told);
// the rounds alternate which side goes first. The ratios are ffmpeg's time
// and CPU over ours, by round, with their spread and the load.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
namespace fs = std::filesystem;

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

enum class Kind { plain, graded, six };

struct Row {
  const char* name;
  const char* what;
  Kind kind;
  int width;
  int height;
  double seconds;
  double goal;
  bool encoder_alone;  // also time libx264 alone on the same pictures
};

constexpr Row kRows[] = {
    {"plain1080", "1920x1080 30 fps 20 s, no grade", Kind::plain, 1920, 1080, 20, 0.95, true},
    {"plain720", "1280x720 30 fps 6 s, no grade", Kind::plain, 1280, 720, 6, 0.7, false},
    {"small360", "640x360 30 fps 60 s, no grade", Kind::plain, 640, 360, 60, 0.95, true},
    {"small360long", "640x360 30 fps 300 s, no grade", Kind::plain, 640, 360, 300, 0.95, true},
    {"graded1080", "1920x1080 30 fps 10 s, graded + caption", Kind::graded, 1920, 1080, 10, 0.9, false},
    {"six1080", "1920x1080 30 fps 10 s, six layers", Kind::six, 1920, 1080, 10, 1.0, false},
};
// The one-layer export the six-layer row grows from.
constexpr Row kOneLayer{"one1080", "1920x1080 30 fps 10 s, one layer", Kind::plain, 1920, 1080, 10, 0, false};

const Row* row_named(const std::string& name) {
  if (name == kOneLayer.name) return &kOneLayer;
  for (const Row& row : kRows)
    if (name == row.name) return &row;
  return nullptr;
}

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

// Media roots hold files named by 64 hexadecimal digits. The sound is
// stereo, as the export's always is, so that both sides encode two channels.
std::string clip_name(const Row& row, char variant = 'a') {
  char tail[32];
  std::snprintf(tail, sizeof tail, "%04d%04d%03d.mp4", row.width, row.height, static_cast<int>(row.seconds));
  return std::string(53, variant) + tail;
}

// Named as the media root names its files, or the export leaves them out.
const std::string kStillA = std::string(64, 'c') + ".png";
const std::string kStillB = std::string(64, 'd') + ".png";
constexpr const char* kFirstCaption = "Een ondertitel over het hele stuk";
constexpr const char* kSecondCaption = "Tweede regel bovenaan";

bool make_sources(const Row& row, const fs::path& root) {
  const auto clip = [&](char variant, const char* pattern) {
    const auto source = root / clip_name(row, variant);
    return fs::exists(source) ||
           shell("ffmpeg -nostdin -v error -y -f lavfi -i " + std::string(pattern) + "=size=" +
                 std::to_string(row.width) + "x" + std::to_string(row.height) +
                 ":rate=30 -f lavfi -i sine=frequency=1000:sample_rate=48000 -t " + std::to_string(row.seconds) +
                 " -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 '" + source.string() + "'") == 0;
  };
  if (!clip('a', "testsrc2")) return false;
  if (row.kind != Kind::six) return true;
  return clip('b', "testsrc") &&
         shell("ffmpeg -nostdin -v error -y -f lavfi -i smptebars=s=1280x720 -frames:v 1 '" + (root / kStillA).string() +
               "'") == 0 &&
         shell("ffmpeg -nostdin -v error -y -f lavfi -i rgbtestsrc=s=1280x720 -frames:v 1 '" +
               (root / kStillB).string() + "'") == 0;
}

model::Clip caption_of(const std::string& id, const char* text, double seconds, const char* style) {
  auto caption = clip_of(id, "text", "", seconds);
  caption.text = text;
  caption.style = model::JsonValue::parse(style);
  return caption;
}

player::exporter::Job job_for(const Row& row, const fs::path& root) {
  player::exporter::Job job;
  job.project.settings = {static_cast<std::uint32_t>(row.width), static_cast<std::uint32_t>(row.height), 30};
  auto& tracks = job.project.timeline.tracks;
  const std::string name = clip_name(row);
  auto video = clip_of("c1", "video", name, row.seconds);
  if (row.kind != Kind::plain) {
    model::Effects grade;
    grade.exposure = 0.3;
    grade.saturate = 130;
    video.effects = grade;
  }
  tracks.push_back(track_of("v1", model::TrackType::video, video));
  if (row.kind == Kind::six) {
    auto second = clip_of("c2", "video", clip_name(row, 'b'), row.seconds);
    model::Effects half;
    half.opacity = 50;
    second.effects = half;
    tracks.push_back(track_of("v2", model::TrackType::video, second));
    // Each still fitted into the canvas (1920×1080), then at 40 %: 768×432.
    auto still = clip_of("i1", "image", kStillA, row.seconds);
    model::Effects placed;
    placed.x = 480;
    placed.y = -270;
    placed.scale = 40;
    still.effects = placed;
    tracks.push_back(track_of("v3", model::TrackType::video, still));
    auto turned = clip_of("i2", "image", kStillB, row.seconds);
    placed.x = -600;
    placed.y = 200;
    placed.rotation = 90;
    turned.effects = placed;
    tracks.push_back(track_of("v4", model::TrackType::video, turned));
  }
  tracks.push_back(track_of("a1", model::TrackType::audio, clip_of("s1", "audio", name, row.seconds)));
  if (row.kind != Kind::plain) {
    tracks.push_back(track_of("x1", model::TrackType::text, caption_of("t1", kFirstCaption, row.seconds, "{}")));
  }
  if (row.kind == Kind::six) {
    tracks.push_back(track_of("x2", model::TrackType::text,
                              caption_of("t2", kSecondCaption, row.seconds, R"({"y":10,"fontSize":40})")));
  }
  job.options.crf = 23;
  job.options.output = root / (std::string("ours-") + row.name + ".mp4");
  return job;
}

// ffmpeg's arguments for the same work as our export of `row`.
std::vector<std::string> peer_for(const Row& row, const fs::path& root) {
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", (root / clip_name(row)).string()};
  const std::string caption = "drawtext=text='" + std::string(kFirstCaption) +
                              "':fontsize=48:fontcolor=white:x=(w-text_w)/2:y=h-th-60";
  if (row.kind == Kind::graded) {
    a.insert(a.end(), {"-vf", "eq=brightness=0.06:saturation=1.3," + caption});
  } else if (row.kind == Kind::six) {
    a.insert(a.end(), {"-i", (root / clip_name(row, 'b')).string(), "-i", (root / kStillA).string(), "-i",
                       (root / kStillB).string()});
    // The stills are decoded once: overlay repeats a finished input's last picture.
    const std::string graph =
        "[0:v]eq=brightness=0.06:saturation=1.3[a];"
        "[1:v]format=yuva420p,colorchannelmixer=aa=0.5[b];"
        "[a][b]overlay[ab];"
        "[2:v]scale=768:432[s];"
        "[ab][s]overlay=x=(W-w)/2+480:y=(H-h)/2-270[abs];"
        "[3:v]scale=768:432,transpose=clock[t];"
        "[abs][t]overlay=x=(W-w)/2-600:y=(H-h)/2+200," +
        caption + ",drawtext=text='" + kSecondCaption + "':fontsize=40:fontcolor=white:x=(w-text_w)/2:y=h/10[v]";
    a.insert(a.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "0:a"});
  }
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", "23", "-c:a", "aac", "-b:a", "192k",
                     (root / (std::string("theirs-") + row.name + ".mp4")).string()});
  return a;
}

struct Usage {
  double wall = 0;
  double cpu = 0;  // user + system seconds of the process
};

double cpu_of(const rusage& u) {
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Starts `argv` (a path, or a name found on PATH) with the given standard
// input and output (-1: /dev/null); errors go to ours.
pid_t start(const std::vector<std::string>& argv, int in, int out) {
  std::vector<char*> args;
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) std::fprintf(stderr, "cannot start %s\n", argv[0].c_str()), std::exit(1);
  return pid;
}

// Waits for `pid`; the bench ends when the program failed.
double finish(pid_t pid, const char* what) {
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
  return cpu_of(u);
}

Usage timed(const std::vector<std::string>& argv, const char* what) {
  const auto begin = Clock::now();
  const pid_t pid = start(argv, -1, -1);
  Usage u;
  u.cpu = finish(pid, what);
  u.wall = std::chrono::duration<double>(Clock::now() - begin).count();
  return u;
}

Usage ours(const Row& row, const fs::path& root) {
  return timed({"/proc/self/exe", "--ours", row.name, root.string()}, "our export");
}

// libx264 alone with the same settings on the source's decoded pictures,
// read raw from a pipe that a second ffmpeg fills: the encoding process's
// own time only.
Usage encoder_alone(const Row& row, const fs::path& root) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) std::perror("pipe"), std::exit(1);
  const auto begin = Clock::now();
  const pid_t decoder = start({"ffmpeg", "-nostdin", "-v", "error", "-i", (root / clip_name(row)).string(), "-an", "-f",
                               "rawvideo", "-pix_fmt", "yuv420p", "-"},
                              -1, pipe_ends[1]);
  const std::string size = std::to_string(row.width) + "x" + std::to_string(row.height);
  const pid_t encoder =
      start({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-r", "30",
             "-i", "-", "-c:v", "libx264", "-preset", "medium", "-crf", "23", (root / "encoder-alone.mp4").string()},
            pipe_ends[0], -1);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  finish(decoder, "the decoding ffmpeg");
  Usage u;
  u.cpu = finish(encoder, "the encoding ffmpeg");
  u.wall = std::chrono::duration<double>(Clock::now() - begin).count();
  return u;
}

struct Sides {
  std::vector<double> wall, cpu;
  void add(const Usage& u) { wall.push_back(u.wall), cpu.push_back(u.cpu); }
};

// A round's last figures as they come: long rows take minutes a round.
void shown(const Row& row, int round, const char* side, const Sides& sides) {
  std::printf("  %s round %d, %s: %.2f s, CPU %.1f s, load %.1f\n", row.name, round + 1, side, sides.wall.back(),
              sides.cpu.back(), bench::load_average());
  std::fflush(stdout);
}

std::vector<double> over(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

int run_row(const Row& row, const fs::path& root, int rounds) {
  if (!make_sources(row, root)) return std::fprintf(stderr, "cannot make the sources\n"), 1;
  if (row.kind == Kind::six && !make_sources(kOneLayer, root)) return std::fprintf(stderr, "cannot make the sources\n"), 1;
  const auto peer = peer_for(row, root);
  const auto peer_one = peer_for(kOneLayer, root);
  Sides us, them, us_one, them_one, alone;
  bench::Alternation alternation;
  alternation.run(
      rounds,
      [&](int round) {
        us.add(ours(row, root));
        if (row.kind == Kind::six) us_one.add(ours(kOneLayer, root));
        shown(row, round, "ours", us);
      },
      [&](int round) {
        them.add(timed(peer, "ffmpeg"));
        if (row.kind == Kind::six) them_one.add(timed(peer_one, "ffmpeg"));
        shown(row, round, "ffmpeg", them);
        if (row.encoder_alone) {
          alone.add(encoder_alone(row, root));
          shown(row, round, "libx264 alone", alone);
        }
      });

  const double frames = row.seconds * 30;
  std::printf("%s: export %s, %.0f frames with sound\n", row.name, row.what, frames);
  std::printf("  ours:   %s s, CPU %s s\n", bench::spread(us.wall).c_str(), bench::spread(us.cpu, 1).c_str());
  std::printf("  ffmpeg: %s s, CPU %s s\n", bench::spread(them.wall).c_str(), bench::spread(them.cpu, 1).c_str());
  char goal[48];
  std::snprintf(goal, sizeof goal, ">= %.2f", row.goal);
  bench::print_ratio("ratio of its time over ours", over(them.wall, us.wall), row.kind == Kind::plain ? "" : goal,
                     alternation);
  bench::print_ratio("ratio of its CPU over ours", over(them.cpu, us.cpu), row.kind == Kind::plain ? goal : "",
                     alternation);
  if (row.encoder_alone) {
    std::printf("  libx264 alone (raw pictures from a pipe): CPU %s s\n", bench::spread(alone.cpu, 1).c_str());
    bench::print_ratio("our CPU over the encoder's alone", over(us.cpu, alone.cpu), "<= 1.05", alternation);
    bench::print_ratio("ffmpeg's CPU over the encoder's alone", over(them.cpu, alone.cpu), "", alternation);
    std::vector<double> own;
    for (std::size_t i = 0; i < us.cpu.size() && i < alone.cpu.size(); ++i) {
      own.push_back((us.cpu[i] - alone.cpu[i]) / frames * 1000);
    }
    std::printf("  our own CPU a frame beyond the encoder's: %s ms\n", bench::spread(own).c_str());
  }
  if (row.kind == Kind::six) {
    std::printf("  one layer: ours CPU %s s, ffmpeg CPU %s s\n", bench::spread(us_one.cpu, 1).c_str(),
                bench::spread(them_one.cpu, 1).c_str());
    bench::print_ratio("one layer: ratio of its CPU over ours", over(them_one.cpu, us_one.cpu), "", alternation);
    bench::print_ratio("our growth of CPU over one layer", over(us.cpu, us_one.cpu), "", alternation);
    bench::print_ratio("ffmpeg's growth of CPU over one layer", over(them.cpu, them_one.cpu), "", alternation);
    bench::print_ratio("our growth over ffmpeg's", over(over(us.cpu, us_one.cpu), over(them.cpu, them_one.cpu)),
                       "<= 1.00", alternation);
  }
  std::fflush(stdout);  // before the next row's exports write to the same terminal
  return 0;
}

// The child: one export of the named row, nothing printed but errors.
int export_once(const char* name, const fs::path& root) {
  const Row* row = row_named(name);
  if (row == nullptr) return std::fprintf(stderr, "no row %s\n", name), 2;
  av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics
  auto done = player::exporter::default_runner()(job_for(*row, root), {});
  if (!done) return std::fprintf(stderr, "export: %s\n", done.error().c_str()), 1;
  return 0;
}

int run(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--ours") == 0) {
    ::setenv("QUILLMOOR_MEDIA_ROOT", argv[3], 1);
    return export_once(argv[2], argv[3]);
  }
  const fs::path root = bench::scratch_folder("export-bench");
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  int failed = 0;
  for (const Row& row : kRows) {
    if (wanted(row, argc, argv)) failed |= run_row(row, root, rounds_asked(argc, argv));
  }
  fs::remove_all(root);
  return failed;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
