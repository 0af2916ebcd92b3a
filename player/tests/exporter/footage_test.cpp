#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "exporter/file_probe.h"
#include "exporter/project_parts.h"
#include "exporter/runner.h"
#include "images/images.h"
#include "support/ffmpeg_fixture.h"

// Clips as a phone, a camera and an editor make them, each made small by
// ffmpeg, exported through the program's own runner (GPU stage, decoders,
// voices, muxer) and read back with ffmpeg.
namespace player::exporter {
namespace {

using quillmoor::testing::run_command;
namespace model = strandel::model;
using test::clip_of;
using test::track_of;

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool red() const { return r > 150 && b < 110; }
  bool blue() const { return b > 150 && r < 110; }
  bool black() const { return r < 40 && g < 40 && b < 40; }
};

Rgb at(const std::vector<std::uint8_t>& rgb, int width, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  if (i + 2 >= rgb.size()) return {};
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// The first frame of a file as ffmpeg's own decode shows it: turned
// upright, its samples widened to their shown shape.
std::vector<std::uint8_t> ffmpeg_first_frame(const std::filesystem::path& file) {
  const auto r = run_command("ffmpeg -nostdin -v error -i '" + file.string() +
                             "' -vf 'scale=iw*sar:ih' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  return {r.out.begin(), r.out.end()};
}

// Seconds from the start to the first video frame brighter than mid grey,
// at `fps` frames a second as ffmpeg decodes the file; -1 when none is.
double flash_at(const std::filesystem::path& file, double fps) {
  const auto r = run_command("ffmpeg -nostdin -v error -i '" + file.string() + "' -map 0:v -r " +
                             std::to_string(fps) + " -vf scale=8:8 -f rawvideo -pix_fmt gray - 2>/dev/null");
  for (std::size_t n = 0; (n + 1) * 64 <= r.out.size(); ++n) {
    int sum = 0;
    for (std::size_t k = 0; k < 64; ++k) sum += static_cast<unsigned char>(r.out[n * 64 + k]);
    if (sum / 64 > 128) return static_cast<double>(n) / fps;
  }
  return -1;
}

// Seconds from the start to the first loud sample as ffmpeg decodes the file.
double beep_at(const std::filesystem::path& file) {
  const auto pcm = test::audio_pcm(file);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    if (std::abs(pcm[i]) > 0.2f) return static_cast<double>(i / 2) / 48000.0;
  }
  return -1;
}

// The root mean square of the samples between two times.
double loudness(const std::vector<float>& pcm, double from, double to) {
  const auto a = static_cast<std::size_t>(from * 48000) * 2, b = static_cast<std::size_t>(to * 48000) * 2;
  if (b > pcm.size() || a >= b) return 0;
  double sum = 0;
  for (std::size_t i = a; i < b; ++i) sum += double(pcm[i]) * pcm[i];
  return std::sqrt(sum / double(b - a));
}

// The mean grey of each video frame, as ffmpeg decodes the file at `rate`
// frames a second (the file's own frames when empty).
std::vector<int> greys(const std::filesystem::path& file, const std::string& rate = "") {
  const auto r = run_command("ffmpeg -nostdin -v error -i '" + file.string() + "' -map 0:v " +
                             (rate.empty() ? "" : "-r " + rate) + " -vf scale=8:8,format=gray -f rawvideo - 2>/dev/null");
  std::vector<int> out;
  for (std::size_t n = 0; (n + 1) * 64 <= r.out.size(); ++n) {
    int sum = 0;
    for (std::size_t k = 0; k < 64; ++k) sum += static_cast<unsigned char>(r.out[n * 64 + k]);
    out.push_back(sum / 64);
  }
  return out;
}

double format_duration(const nlohmann::json& probed) {
  if (!probed.is_object()) return -1;
  return std::stod(probed["format"]["duration"].get<std::string>());
}

class Footage : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("STRANDEL_SOFTWARE", "1", 1); }

  std::expected<std::filesystem::path, std::string> run(model::Project project, bool mute = false) {
    Job job;
    job.project = std::move(project);
    job.options.crf = 18;
    job.options.mute_audio = mute;
    job.options.output = out.path() / ("export-" + std::to_string(++runs) + ".mp4");
    return default_runner()(job, {});
  }

  test::MediaRoot root;
  quillmoor::test::TempDir out;
  int runs = 0;
};

// A landscape band picture (a red band along its left edge on blue) turned
// by its display matrix, and one with 4:3 samples: each export shows the
// picture as ffmpeg's decode does, upright and unsqueezed, filling a canvas
// of its shown shape.
TEST_F(Footage, TurnedAndWidenedPicturesAreExportedAsShown) {
  enum class Side { left, right, top, bottom };
  struct Case {
    const char* what;
    std::string make;  // ffmpeg arguments; "{band}" is the plain band file
    std::uint32_t w, h;  // the shown size, the project's canvas
    Side band;
  };
  ASSERT_EQ(root.make(1, "mp4",
                      "-f lavfi -i color=blue:s=64x36:r=24:d=1,drawbox=x=0:y=0:w=16:h=36:c=red:t=fill "
                      "-c:v libx264 -pix_fmt yuv420p"),
            "");
  const std::string band = "-i '" + root.path(1, "mp4").string() + "' -c copy -metadata:s:v:0 rotate=";
  const std::vector<Case> cases = {
      {"no rotation", band + "0", 64, 36, Side::left},
      {"rotation 90 (turned counter-clockwise to stand up)", band + "90", 36, 64, Side::bottom},
      {"rotation -90 (a phone held upright)", band + "-90", 36, 64, Side::top},
      {"rotation 180 (a phone upside down)", band + "180", 64, 36, Side::right},
      {"sample aspect 4:3 (48x36 shown 64x36)",
       "-f lavfi -i color=blue:s=48x36:r=24:d=1,drawbox=x=0:y=0:w=12:h=36:c=red:t=fill,setsar=4/3 -c:v libx264 "
       "-pix_fmt yuv420p",
       64, 36, Side::left},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    ASSERT_EQ(root.make(n, "mp4", c.make), "");
    model::Project project;
    project.settings = {c.w, c.h, 24};
    project.timeline.tracks.push_back(
        track_of("v", model::TrackType::video, clip_of("c" + std::to_string(n), "video", root.name(n, "mp4"), 1)));
    auto done = run(project, true);
    ASSERT_TRUE(done) << done.error();
    const auto exported = test::frame_rgb(*done, 12);
    const auto reference = ffmpeg_first_frame(root.path(n, "mp4"));
    ASSERT_EQ(exported.size(), std::size_t(c.w) * c.h * 3);
    ASSERT_EQ(reference.size(), exported.size()) << "ffmpeg shows another size";
    // Points a few pixels in from the band's edge and from the opposite one.
    const int w = static_cast<int>(c.w), h = static_cast<int>(c.h);
    int bx = w / 2, by = h / 2, ox = w / 2, oy = h / 2;
    switch (c.band) {
      case Side::left: bx = 3, ox = w - 4; break;
      case Side::right: bx = w - 4, ox = 3; break;
      case Side::top: by = 3, oy = h - 4; break;
      case Side::bottom: by = h - 4, oy = 3; break;
    }
    for (const auto* picture : {&reference, &exported}) {
      const char* whose = picture == &reference ? "ffmpeg's decode" : "the export";
      EXPECT_TRUE(at(*picture, w, bx, by).red()) << whose << ": no band where it belongs";
      EXPECT_TRUE(at(*picture, w, ox, oy).blue()) << whose << ": the opposite edge is not the picture";
    }
  }
}

// A clip whose video starts 0.25 s after its sound (an edit list, as a cut
// or a phone makes): the flash and the beep, both 1.25 s into the file for
// ffmpeg, stay together in the export, within a frame of ffmpeg's decode.
TEST_F(Footage, AVideoThatStartsLateKeepsItsOffsetToItsSound) {
  ASSERT_EQ(root.make(1, "mp4",
                      "-itsoffset 0.25 -f lavfi -i color=black:s=64x36:r=24:d=2,"
                      "drawbox=c=white:t=fill:enable='between(n\\,24\\,25)' "
                      "-f lavfi -i aevalsrc='0.8*sin(2*PI*1000*t)*between(t\\,1.25\\,1.45)':s=48000:d=2.5 "
                      "-map 0:v -map 1:a -c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac -fps_mode passthrough"),
            "");
  const auto source = root.path(1, "mp4");
  const double flash = flash_at(source, 24);
  const double beep = beep_at(source);
  ASSERT_NEAR(flash, 1.25, 0.05) << "the fixture's flash";
  ASSERT_NEAR(beep, 1.25, 0.01) << "the fixture's beep";

  model::Project project;
  project.settings = {64, 36, 24};
  project.timeline.tracks.push_back(track_of("v", model::TrackType::video, clip_of("pic", "video", root.name(1, "mp4"), 2.5)));
  project.timeline.tracks.push_back(track_of("a", model::TrackType::audio, clip_of("snd", "audio", root.name(1, "mp4"), 2.5)));
  auto done = run(project);
  ASSERT_TRUE(done) << done.error();
  const double frame = 1.0 / 24;
  EXPECT_NEAR(flash_at(*done, 24), flash, frame + 1e-6);
  EXPECT_NEAR(beep_at(*done), beep, frame);
}

// Sound files whose first decoded packet is only partly kept: the encoder's
// priming samples of an MP3 and an Opus file, and an AAC file cut with
// ffmpeg inside a packet (an edit list). The beep keeps the time ffmpeg's
// own decode gives it.
TEST_F(Footage, SoundWithPrimingSamplesKeepsItsTime) {
  const std::string beep = "-f lavfi -i aevalsrc='0.8*sin(2*PI*1000*t)*between(t\\,1.0\\,1.2)':s=44100:d=2 ";
  ASSERT_EQ(root.make(1, "m4a", beep + "-c:a aac"), "");
  struct Case {
    const char* what;
    std::string extension, make;
  };
  const std::vector<Case> cases = {
      {"MP3 (1105 priming samples)", "mp3", beep + "-c:a libmp3lame"},
      {"Opus (312 samples of pre-skip)", "ogg", beep + "-c:a libopus"},
      {"AAC cut at 0.4 s (inside a packet)", "m4a", "-ss 0.4 -i '" + root.path(1, "m4a").string() + "' -c copy"},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(root.make(++n, c.extension, c.make), "");
    const double expected = beep_at(root.path(n, c.extension));
    ASSERT_GT(expected, 0.5) << "the fixture's beep";
    model::Project project;
    project.settings = {64, 36, 24};
    project.timeline.tracks.push_back(
        track_of("a", model::TrackType::audio, clip_of("snd", "audio", root.name(n, c.extension), 2)));
    auto done = run(project);
    ASSERT_TRUE(done) << done.error();
    EXPECT_NEAR(beep_at(*done), expected, 0.002);
  }
}

// A Matroska file with AAC sound as ffmpeg writes it: its pictures start
// after the sound's priming (21 ms, about half a frame at 24 fps) on
// millisecond times. Each picture is exported once, in order, as ffmpeg's
// decode at the project's rate shows them: none left out, none doubled.
TEST_F(Footage, MatroskaPicturesHalfAFrameLateAreEachExportedOnce) {
  ASSERT_EQ(root.make(1, "mkv",
                      "-f lavfi -i color=black:s=64x36:r=24:d=2,geq=lum='16+4*N':cb=128:cr=128 "
                      "-f lavfi -i sine=f=440:r=48000:d=2 -c:v libx264 -pix_fmt yuv420p -c:a aac"),
            "");
  const auto reference = greys(root.path(1, "mkv"), "24");
  ASSERT_GE(reference.size(), 48u);
  model::Project project;
  project.settings = {64, 36, 24};
  project.timeline.tracks.push_back(track_of("v", model::TrackType::video, clip_of("c", "video", root.name(1, "mkv"), 2)));
  auto done = run(project, true);
  ASSERT_TRUE(done) << done.error();
  const auto exported = greys(*done);
  ASSERT_EQ(exported.size(), 48u);
  for (std::size_t i = 0; i < exported.size(); ++i) EXPECT_NEAR(exported[i], reference[i], 2) << "frame " << i;
}

// Clips whose pictures come faster or slower than the project's frames: the
// export shows, for each of its frames, the picture nearest the clip's time
// (from 0.51 s at double speed, pictures 12, 14, 16...; at half speed 12, 13,
// 13, 14...; at half speed from 0.5 s, where every other frame lies exactly
// between two pictures, each picture twice; of a 120 fps clip every fifth,
// at double speed every tenth, more
// than the decoder queues ahead), however far the decoder is behind the
// export or ahead of it.
TEST_F(Footage, SpedUpAndSlowedClipsShowTheFrameTheirTimeLandsOn) {
  struct Case {
    const char* what;
    int rate;  // the clip's pictures a second; its grey level is 16 + step × the picture's number
    int step;
    int seconds;
    double trim, speed;
    double length = 1.5;  // of the clip
  };
  const std::vector<Case> cases = {
      {"double speed", 24, 3, 5, 0.51, 2.0},
      {"half speed", 24, 3, 5, 0.51, 0.5},
      {"half speed from 0.5 s: each picture twice", 24, 3, 5, 0.5, 0.5},
      {"120 fps", 120, 1, 2, 0, 1.0},
      {"120 fps at double speed", 120, 1, 2, 0, 2.0, 0.75},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++made;
    ASSERT_EQ(root.make(made, "mp4",
                        "-f lavfi -i color=black:s=64x36:r=" + std::to_string(c.rate) + ":d=" +
                            std::to_string(c.seconds) + ",geq=lum='16+" + std::to_string(c.step) +
                            "*N':cb=128:cr=128 -c:v libx264 -pix_fmt yuv420p -g 24"),
              "");
    const auto source = greys(root.path(made, "mp4"));
    ASSERT_EQ(source.size(), std::size_t(c.rate * c.seconds));
    model::Project project;
    project.settings = {64, 36, 24};
    auto clip = clip_of("c", "video", root.name(made, "mp4"), c.length);
    clip.trim_start = c.trim;
    clip.speed = c.speed;
    project.timeline.tracks.push_back(track_of("v", model::TrackType::video, clip));
    auto done = run(project, true);
    ASSERT_TRUE(done) << done.error();
    const auto exported = greys(*done);
    ASSERT_EQ(exported.size(), static_cast<std::size_t>(std::lround(c.length * 24)));
    const double per_frame = c.speed * c.rate / 24;
    for (std::size_t i = 0; i < exported.size(); ++i) {
      const auto n = static_cast<std::size_t>(std::floor(c.trim * c.rate + static_cast<double>(i) * per_frame + 0.5));
      EXPECT_NEAR(exported[i], source[n], 2) << "frame " << i << " should show picture " << n;
    }
  }
}

// A tone of exactly one second at 8 kHz (a phone call) and at 44.1 kHz,
// played twice in a row: the second clip takes over where the first ends,
// with no silent stretch at the join, as the file's last samples reach the
// export.
TEST_F(Footage, ResampledSoundKeepsItsLastSamplesAtAJoin) {
  for (const int rate : {8000, 44100}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz");
    ASSERT_EQ(root.make(rate, "wav", "-f lavfi -i sine=f=1000:r=" + std::to_string(rate) + ":d=1"), "");
    const auto name = root.name(rate, "wav");
    model::Project project;
    project.settings = {64, 36, 24};
    project.timeline.tracks.push_back(track_of(
        "a", model::TrackType::audio, std::vector<model::Clip>{clip_of("one", "audio", name, 1), clip_of("two", "audio", name, 1, 1)}));
    auto done = run(project);
    ASSERT_TRUE(done) << done.error();
    const auto pcm = test::audio_pcm(*done);
    ASSERT_GE(pcm.size(), 2u * 96000);
    // The tone (amplitude 1/8) is near zero for under a sample at each crossing.
    std::size_t quiet = 0, longest = 0;
    for (std::size_t i = 4800; i < 91200; ++i) {
      quiet = std::abs(pcm[2 * i]) < 0.01f ? quiet + 1 : 0;
      longest = std::max(longest, quiet);
    }
    EXPECT_LT(longest, 4u) << "samples of silence in the tone";
  }
}

// Sound past the last picture is exported to its end (the picture black
// after the last frame), and a project of sound alone is as long as its sound.
TEST_F(Footage, SoundPastThePicturesIsExported) {
  ASSERT_EQ(root.make(1, "mp4", "-f lavfi -i color=white:s=64x36:r=24:d=2 -c:v libx264 -pix_fmt yuv420p"), "");
  ASSERT_EQ(root.make(2, "m4a", "-f lavfi -i sine=f=440:r=48000:d=4 -c:a aac"), "");

  model::Project voice_over;
  voice_over.settings = {64, 36, 24};
  voice_over.timeline.tracks.push_back(
      track_of("v", model::TrackType::video, clip_of("pic", "video", root.name(1, "mp4"), 2)));
  voice_over.timeline.tracks.push_back(
      track_of("a", model::TrackType::audio, clip_of("vo", "audio", root.name(2, "m4a"), 4)));
  auto done = run(voice_over);
  ASSERT_TRUE(done) << done.error();
  const auto probed = test::probe(*done);
  EXPECT_NEAR(format_duration(probed), 4.0, 0.1);
  ASSERT_TRUE(probed.is_object());
  EXPECT_EQ(probed["streams"][0]["nb_read_frames"], "96");  // 4 s at 24 fps
  EXPECT_GT(loudness(test::audio_pcm(*done), 3.7, 3.9), 0.05) << "the voice-over still sounds at 3.8 s";
  EXPECT_TRUE(at(test::frame_rgb(*done, 24), 64, 32, 18).r > 200) << "the picture at 1 s";
  EXPECT_TRUE(at(test::frame_rgb(*done, 72), 64, 32, 18).black()) << "black after the last picture";

  model::Project sound_only;
  sound_only.settings = {64, 36, 24};
  sound_only.timeline.tracks.push_back(
      track_of("a", model::TrackType::audio, clip_of("music", "audio", root.name(2, "m4a"), 3)));
  done = run(sound_only);
  ASSERT_TRUE(done) << done.error();
  EXPECT_NEAR(format_duration(test::probe(*done)), 3.0, 0.1);
}

// A file cut short before its index fails the export, naming the file,
// instead of becoming a silent black stretch in a file reported as done.
TEST_F(Footage, ASourceThatDoesNotOpenFailsTheExport) {
  ASSERT_EQ(root.make(1, "mp4", "-f lavfi -i testsrc2=s=64x36:r=24:d=2 -c:v libx264 -pix_fmt yuv420p"), "");
  const auto size = std::filesystem::file_size(root.path(1, "mp4"));
  std::filesystem::resize_file(root.path(1, "mp4"), size / 2);  // the index comes last
  model::Project project;
  project.settings = {64, 36, 24};
  project.timeline.tracks.push_back(track_of("v", model::TrackType::video, clip_of("cut", "video", root.name(1, "mp4"), 2)));
  auto done = run(project, true);
  ASSERT_FALSE(done) << "exported " << done->string();
  EXPECT_NE(done.error().find("decoder " + root.name(1, "mp4") + ": openen: "), std::string::npos) << done.error();

  // The same file as the sound of a project of sound alone.
  model::Project sound;
  sound.settings = {64, 36, 24};
  sound.timeline.tracks.push_back(track_of("a", model::TrackType::audio, clip_of("snd", "audio", root.name(1, "mp4"), 2)));
  done = run(sound);
  ASSERT_FALSE(done) << "exported " << done->string();
  EXPECT_NE(done.error().find("audio " + root.name(1, "mp4") + ": openen: "), std::string::npos) << done.error();
}

// A JPEG whose EXIF block (orientation 6: turn a quarter clockwise) comes
// after a comment segment, as photo editors save them, is loaded upright.
TEST_F(Footage, ExifOrientationAfterAComment) {
  const auto plain = out.path() / "plain.jpg";
  ASSERT_EQ(test::ffmpeg("-f lavfi -i color=blue:s=64x32,drawbox=x=0:y=0:w=64:h=8:c=red:t=fill -frames:v 1", plain), "");
  std::ifstream in(plain, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), 2u);
  const std::string comment = "saved by an editor";
  std::vector<unsigned char> com = {0xFF, 0xFE, 0, static_cast<unsigned char>(comment.size() + 2)};
  com.insert(com.end(), comment.begin(), comment.end());
  // "Exif\0\0", a big-endian TIFF header and one IFD entry: Orientation (0x112), SHORT, 1, 6.
  const std::vector<unsigned char> exif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                                           0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
  std::vector<unsigned char> app1 = {0xFF, 0xE1, 0, static_cast<unsigned char>(exif.size() + 2)};
  app1.insert(app1.end(), exif.begin(), exif.end());
  std::vector<unsigned char> edited(bytes.begin(), bytes.begin() + 2);
  edited.insert(edited.end(), com.begin(), com.end());
  edited.insert(edited.end(), app1.begin(), app1.end());
  edited.insert(edited.end(), bytes.begin() + 2, bytes.end());
  const auto turned = out.path() / "turned.jpg";
  std::ofstream(turned, std::ios::binary).write(reinterpret_cast<const char*>(edited.data()),
                                                static_cast<std::streamsize>(edited.size()));

  auto picture = images::load(turned);
  ASSERT_TRUE(picture) << picture.error();
  ASSERT_EQ(picture->width, 32u);
  ASSERT_EQ(picture->height, 64u);
  // The band along the top now runs down the right-hand side.
  const auto px = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (static_cast<std::size_t>(y) * picture->width + x) * 4;
    return Rgb{picture->pixels[i], picture->pixels[i + 1], picture->pixels[i + 2]};
  };
  EXPECT_TRUE(px(29, 32).red());
  EXPECT_TRUE(px(2, 32).blue());
}

}  // namespace
}  // namespace player::exporter
