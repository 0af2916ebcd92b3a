/*
 * Drives the HTTP routes that run ffmpeg and ffprobe (thumbnails, frames, waveforms, audio
 * extraction, clip sync) and judges them by status, error text and the pictures or numbers that
 * come back. Each test makes its media in a folder granted to the test origin, then sends requests
 * with the token paired in set-up. The ffmpeg wrapper's log is the state the helpers share: its
 * line count shows whether a request was refused before ffmpeg started, and its last line shows
 * the arguments chosen. Test media comes from ffmpeg by absolute path, past the wrapper, so making
 * it never changes that count.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/http_fixture.h"
#include "support/jpeg_size.h"

#include "quillmoor/core/config.h"

namespace quillmoor::http::testing {
namespace {

using quillmoor::test::read_file;
using quillmoor::test::write_file;
using quillmoor::testing::run_command;
using Json = nlohmann::json;

// A server whose tools are wrappers of the real ones: ffmpeg logs its
// arguments, one line a run; ffprobe answers a source that is itself a
// probe JSON with that text, and probes anything else for real.
class ToolRoutes : public ::testing::Test {
 protected:
  // The callback sets the tool folder while the server is being built, but the scripts in it are
  // written only in SetUp. The folder has to exist by then, so it is created here.
  ToolRoutes()
      : server(false, {}, {}, false, std::nullopt, [](Config& config, const std::filesystem::path& home) {
          config.ffmpeg_dir = home / "tools";
          std::filesystem::create_directories(home / "tools");
        }) {}
  // The order matters: `script` needs `tools`, `log` needs the server's home, and the grant needs
  // `media` to be set. The grant is an ASSERT because without it the media requests would fail for
  // a reason no test is about.
  void SetUp() override {
    tools = server.home() / "tools";
    media = server.home() / "media";
    std::filesystem::create_directories(media);
    // `printf '%s '` repeats for every argument, leaving a space after each, and the bare `echo`
    // ends the line. The log is written before `exec`, so a run that then fails is still counted.
    script("ffmpeg", "printf '%s ' \"$@\" >> '" + log().string() + "'; echo >> '" + log().string() +
                         "'\nexec /usr/bin/ffmpeg \"$@\"");
    // The test looks at a file called `input` in the current directory, so it relies on the server
    // running the tool in a directory where the source has that name. A first byte of `{` selects
    // the canned answer, which lets a test claim any size or duration without making such media.
    script("ffprobe", "if [ \"$(head -c 1 input)\" = '{' ]; then exec cat input; fi\nexec /usr/bin/ffprobe \"$@\"");
    token = server.pair(kOrigin);
    ASSERT_TRUE(server.core().grant_folder(kOrigin, media, false));
  }
  // A test may call this again to replace a tool for its own server, as the one with the abandoned
  // request does. The mode has to be set because the server executes the file directly.
  void script(const std::string& name, const std::string& body) {
    write_file(tools / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((tools / name).c_str(), 0755);
  }
  std::filesystem::path log() const { return server.home() / "ffmpeg-runs"; }
  // One newline is one run. AudioRoutes expects 0 before ffmpeg has been started at all, so a log
  // that does not exist yet must read as empty text.
  int runs() const {
    const std::string text = read_file(log());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // The final newline goes first, or the search would find it and return nothing. With a single
  // line in the log `rfind` gives npos, and npos + 1 wraps to 0, so the whole text is returned.
  // The result keeps the space after its last argument.
  std::string last_args() const {
    std::string text = read_file(log());
    if (!text.empty()) text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  }
  // `args` reaches the shell as it stands, so filters with special characters need their own
  // quotes. The ASSERT leaves only this helper: after a failure the calling test goes on.
  void generate(const std::string& name, const std::string& args) {
    const std::string cmd =
        "/usr/bin/ffmpeg -hide_banner -loglevel error -y " + args + " '" + (media / name).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The body sits between single quotes on a shell command line, so it must not contain one
  // itself.
  Answer post(const std::string& path, const std::string& body) const {
    return server.curl("-X POST -H 'x-tarnwick-token: " + token + "' -H 'Content-Type: application/json' --data '" +
                           body + "'",
                       path);
  }
  // Parsing with exceptions off yields a discarded value for text that is not JSON. That is no
  // object, so the raw body is returned and shows up in the failed comparison.
  static std::string message(const Answer& a) {
    auto parsed = Json::parse(a.body, nullptr, false);
    return parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>() : a.body;
  }

  TestServer server;
  std::filesystem::path tools;
  std::filesystem::path media;
  std::string token;
};

TEST_F(ToolRoutes, ThumbnailOfAVideoAndItsQuery) {
  generate("clip.mp4", "-f lavfi -i testsrc2=size=640x480:rate=10:duration=2 -c:v libx264 -preset ultrafast "
                       "-pix_fmt yuv420p");
  const auto shot = server.get("/thumbnail/clip.mp4?t=1", token);
  // A 640x480 picture scaled to fit a 320x320 box is halved to 320x240, the size expected from
  // ffprobe below.
  ASSERT_EQ(shot.status, 200) << shot.body;
  EXPECT_EQ(shot.header("content-type"), "image/jpeg");
  write_file(server.home() / "shot.jpg", shot.body);
  EXPECT_EQ(run_command("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                        (server.home() / "shot.jpg").string() + "'")
                .out,
            "mjpeg,320,240\n");
  // The tool seeks ahead of the time itself instead of decoding up to it.
  EXPECT_TRUE(last_args().find("-noaccurate_seek -ss 0 -i input -frames:v 1 -vf fps=1:start_time=1:round=up,"
                               "scale=iw*sar:ih,setsar=1,scale=320:320:force_original_aspect_ratio=decrease "
                               "-f image2pipe -c:v mjpeg pipe:1") != std::string::npos)
      << last_args();
  // The seek goes to one second before the time, and the filter then picks the picture one second
  // into what follows. Time 1 gives `-ss 0` and 1.5 gives `-ss 0.5`, while `start_time=1` stays
  // the same in both.
  EXPECT_EQ(server.get("/thumbnail/clip.mp4?t=1.5", token).status, 200);
  EXPECT_TRUE(last_args().find("-ss 0.5 -i input -frames:v 1 -vf fps=1:start_time=1:round=up,") != std::string::npos)
      << last_args();

  // At or past the end: the last picture, taken from the clip's last second.
  EXPECT_EQ(server.get("/thumbnail/clip.mp4?t=86400", token).status, 200);
  // The clip lasts 2 s, so its last second begins at 1. The time 86400 is also the largest one
  // accepted: 86400.5 is refused in the table below.
  EXPECT_TRUE(last_args().find("-ss 1 -i input -an ") != std::string::npos) << last_args();
  EXPECT_EQ(server.get("/thumbnail/clip.mp4?t=1e2", token).status, 200);
  EXPECT_EQ(server.get("/thumbnail/clip.mp4", token).status, 200);
  EXPECT_TRUE(last_args().find("-ss 0 ") != std::string::npos) << last_args();

  // Taken after the good requests, so that the check at the end proves no refused query started
  // ffmpeg.
  const int before = runs();
  struct Case {
    const char* query;
    const char* error;
  };
  // A query with the wrong shape (no `=`, nothing at all, a trailing `&`) gets the query error,
  // while a well-formed `t` with a bad value gets the time error. `?t=` counts as the second kind,
  // and in `?t=1&t=x` the bad repeat is not hidden by the good first value.
  for (const Case& c : std::initializer_list<Case>{
           {"?t=86400.5", "Invalid thumbnail time"},
           {"?t=inf", "Invalid thumbnail time"},
           {"?t=nan", "Invalid thumbnail time"},
           {"?t=-1", "Invalid thumbnail time"},
           {"?t=", "Invalid thumbnail time"},
           {"?t=1&t=x", "Invalid thumbnail time"},
           {"?t", "Invalid thumbnail query"},
           {"?", "Invalid thumbnail query"},
           {"?t=1&", "Invalid thumbnail query"},
           {"?x=1", "Unknown thumbnail parameter"},
       }) {
    const auto a = server.get(std::string("/thumbnail/clip.mp4") + c.query, token);
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_EQ(message(a), c.error) << c.query;
  }
  EXPECT_EQ(runs(), before);
}

TEST_F(ToolRoutes, ThumbnailPixelLimitAndSourcesWithoutVideo) {
  // Both files are probe answers in text form, not images. 8192 x 4096 is 33,554,432 pixels and
  // passes; one more column makes 33,558,528 and is refused.
  write_file(media / "edge.png",
             R"({"streams":[{"codec_type":"video","codec_name":"png","width":8192,"height":4096}],"format":{}})");
  write_file(media / "over.png",
             R"({"streams":[{"codec_type":"video","codec_name":"png","width":8193,"height":4096}],"format":{}})");
  generate("tone.wav", "-f lavfi -i sine=frequency=440:duration=1");
  // The limit itself passes on to the tool, which fails on the stand-in text.
  EXPECT_EQ(message(server.get("/thumbnail/edge.png", token)), "Unsupported or invalid media");
  EXPECT_EQ(runs(), 1);
  const auto over = server.get("/thumbnail/over.png", token);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(message(over), "Image dimensions exceed the decode limit");
  EXPECT_EQ(server.get("/thumbnail/tone.wav", token).status, 204);
  // Still the one run from `edge.png`: the oversized picture and the file without video were both
  // answered from the probe alone.
  EXPECT_EQ(runs(), 1);
}

// Polls `done` until it holds or `most` has passed; whether it held.
bool within(std::chrono::seconds most, const std::function<bool()>& done) {
  // `done` is asked before the clock is looked at, so it is called at least once, and a condition
  // that comes true during the last sleep still counts. The steady clock keeps a change of the
  // system time from stretching or cutting the wait.
  const auto end = std::chrono::steady_clock::now() + most;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(ToolRoutes, APageThatGoesAwayStopsItsToolRun) {
  // The clip has to be made before the wrapper is replaced only in the sense of the server's tool;
  // `generate` itself uses the real ffmpeg either way.
  generate("clip.mp4", "-f lavfi -i testsrc2=size=64x64:rate=5:duration=1 -c:v libx264 -preset ultrafast");
  // A tool that says who it is, then outlasts any test unless it is stopped.
  const auto pid_file = server.home() / "tool-pid";
  // The pid is written to a second name and then moved, so the file appears complete and the test
  // cannot read it while it is still empty. `exec` keeps the process id, so the number written by
  // the shell is also that of `sleep`.
  script("ffmpeg", "echo $$ > '" + pid_file.string() + ".new'; mv '" + pid_file.string() + ".new' '" +
                       pid_file.string() + "'\nexec sleep 600");
  // A raw socket lets the test choose the moment the connection closes. SOCK_CLOEXEC keeps
  // programs started from this process from inheriting the descriptor, which would hold the
  // connection open after `close`.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /thumbnail/clip.mp4?t=0 HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server.port()) + "\r\nOrigin: " + kOrigin +
                              "\r\nx-tarnwick-token: " + token + "\r\n\r\n";
  // MSG_NOSIGNAL turns a connection already closed by the server into a failed check instead of a
  // SIGPIPE that ends the whole test program.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The connection may be dropped only once the tool is known to run; closing it sooner could end
  // the request before there is a process to stop.
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return std::filesystem::exists(pid_file); }));
  const pid_t tool = std::stoi(quillmoor::test::read_file(pid_file));
  ::close(fd);
  // Ended and reaped well before the run's own time-out of two minutes.
  const bool ended = within(std::chrono::seconds(60), [&] { return ::kill(tool, 0) != 0 && errno == ESRCH; });
  // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
  // not been waited for still exists, so ESRCH shows that it was reaped too.
  EXPECT_TRUE(ended) << "the tool still runs for a page that has gone";
  if (!ended) ::kill(tool, SIGKILL);
}

TEST_F(ToolRoutes, AudioRoutes) {
  generate("mute.mp4", "-f lavfi -i testsrc2=size=64x64:rate=5:duration=1 -c:v libx264 -preset ultrafast");
  generate("tone.wav", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2");
  // A video without sound is a normal answer, not an error: an empty list for the waveform, 204
  // for the extraction, and no ffmpeg run for either.
  EXPECT_EQ(server.get("/waveform/mute.mp4", token).body, "[]");
  EXPECT_EQ(server.get("/audio-extract/mute.mp4", token).status, 204);
  EXPECT_EQ(runs(), 0);

  const auto peaks = server.get("/waveform/tone.wav", token);
  ASSERT_EQ(peaks.status, 200) << peaks.body;
  auto values = Json::parse(peaks.body);
  ASSERT_EQ(values.size(), 20u);  // 4800-sample windows of two seconds at 48 kHz
  // ffmpeg's `sine` source has an amplitude of one eighth of full scale, hence a peak of 0.125 in
  // every window.
  for (const auto& v : values) EXPECT_NEAR(v.get<double>(), 0.125, 0.01);
  const auto extracted = server.get("/audio-extract/tone.wav", token);
  ASSERT_EQ(extracted.status, 200) << extracted.body;
  EXPECT_EQ(extracted.header("content-type"), "audio/mp4");
  write_file(server.home() / "out.mp4", extracted.body);
  EXPECT_EQ(run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                        (server.home() / "out.mp4").string() + "'")
                .out,
            "aac\n");

  const std::string refused = "Audio duration is unknown or exceeds the processing limit";
  // 7200 s is the last duration accepted, and 0 counts as unknown. An accepted file still fails,
  // because ffmpeg is handed JSON text, so the two error messages tell whether the duration check
  // let it through.
  for (const auto& [duration, accepted] : std::vector<std::pair<std::string, bool>>{
           {"7200", true}, {"7200.001", false}, {"0", false}}) {
    write_file(media / ("a" + duration + ".mp3"),
               R"({"streams":[{"codec_type":"audio","codec_name":"mp3"}],"format":{"duration":")" + duration +
                   "\"}}");
    for (const char* route : {"/waveform/", "/audio-extract/"}) {
      const auto a = server.get(route + ("a" + duration + ".mp3"), token);
      EXPECT_EQ(message(a), accepted ? "Unsupported or invalid media" : refused) << route << duration;
    }
  }
}

TEST_F(ToolRoutes, SyncOfTwoRecordings) {
  // A printf format whose two `%s` are the start and end of a 200 Hz tone in 8 s of silence. The
  // backslashes keep ffmpeg from reading the commas inside `between` as separators between
  // filters.
  const std::string bursts =
      "-f lavfi -i 'aevalsrc=0.8*sin(2*PI*200*t)*between(t\\,%s\\,%s):s=8000:d=8'";
  auto burst_at = [&](double at) {
    char args[256];
    std::snprintf(args, sizeof args, bursts.c_str(), std::to_string(at).c_str(), std::to_string(at + 0.3).c_str());
    return std::string(args);
  };
  generate("first.wav", burst_at(2.0));
  generate("second.wav", burst_at(5.0));
  const auto synced = post("/sync-clips", R"({"files":["first.wav","second.wav"]})");
  ASSERT_EQ(synced.status, 200) << synced.body;
  const auto body = Json::parse(synced.body);
  // The burst comes at 2 s in the first file and at 5 s in the second, so the offset is 5 - 2 = 3,
  // positive when the second file has the sound later.
  EXPECT_NEAR(body["offset"].get<double>(), 3.0, 0.005);
  EXPECT_GT(body["confidence"].get<double>(), 0.9);
  EXPECT_EQ(body["durations"], Json::array({8.0, 8.0}));

  // Half a second over the limit of 600 s. The canned answer lists no streams, yet the reply is
  // about the length, and no ffmpeg run is spent on either clip.
  write_file(media / "long.wav", R"({"streams":[],"format":{"duration":"600.5"}})");
  const int before = runs();
  EXPECT_EQ(message(post("/sync-clips", R"({"files":["long.wav","first.wav"]})")),
            "Sync supports clips up to 10 minutes");
  EXPECT_EQ(runs(), before);
  // `a.wav` and the others do not exist, so the body's shape is judged before the files are looked
  // for. The last entry names two good files but is a flat array: read as a record it has two
  // fields where one is expected.
  for (const char* bad : {R"({"files":["first.wav"]})", R"({"files":["a.wav","b.wav","c.wav"]})",
                          R"({"files":["a.wav","b.wav"],"x":1})", R"({"files":["a.wav",2]})", R"({})",
                          R"(["first.wav","second.wav"])"})
    EXPECT_EQ(message(post("/sync-clips", bad)), "Select exactly two clips to sync") << bad;
  // The array form of the record holds the one field.
  EXPECT_EQ(post("/sync-clips", R"([["first.wav","second.wav"]])").status, 200);
}

// The mean grey level (0..255) of a JPEG as ffmpeg decodes it, and the size
// its header gives.
struct Picture {
  // Stays -1, outside the grey range, when ffmpeg gives no pixels; `size` likewise stays empty
  // when no width can be read from the header.
  int grey = -1;
  std::string size;
};
// Each call overwrites the same `look.jpg` in `folder`, so calls sharing a folder must not
// overlap.
Picture look(const std::filesystem::path& folder, const std::string& jpeg) {
  const auto file = folder / "look.jpg";
  write_file(file, jpeg);
  Picture p;
  if (const auto [width, height] = quillmoor::test::jpeg_size(jpeg); width > 0)
    p.size = std::to_string(width) + "x" + std::to_string(height);
  const std::string grey =
      run_command("ffmpeg -v error -i '" + file.string() + "' -vf scale=16:16 -f rawvideo -pix_fmt gray -").out;
  if (grey.empty()) return p;
  long sum = 0;
  // Reading the bytes as unsigned matters where `char` is signed: a white pixel of 255 would
  // otherwise add -1 to the sum.
  for (unsigned char c : grey) sum += c;
  p.grey = static_cast<int>(sum / static_cast<long>(grey.size()));
  return p;
}

// A clip whose frames n (a comma-separated list) are white, all others black.
std::string white_at(const std::string& frames, double duration, int rate = 25) {
  std::string when;
  std::size_t start = 0;
  while (start <= frames.size()) {
    const auto comma = frames.find(',', start);
    const std::string n = frames.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    when += (when.empty() ? "" : "+") + std::string("eq(n\\,") + n + ")";
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return "-f lavfi -i \"color=black:size=64x64:rate=" + std::to_string(rate) + ":duration=" + std::to_string(duration) +
         ",drawbox=w=64:h=64:color=white:t=fill:enable='" + when + "'\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p";
}

// A flash exactly on each label: every frame a second is the flash, not the
// black frame after it.
TEST_F(ToolRoutes, FramesAreThePicturesShownAtTheirLabels) {
  // At 25 frames a second, frames 25, 50, 75 and 100 begin at exactly 1, 2, 3 and 4 s. Label 0 has
  // no flash, so the first picture must be black.
  generate("flash.mp4", white_at("25,50,75,100", 5));
  const auto a = post("/frames/flash.mp4", R"({"fps":1,"start":0,"maxWidth":64})");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json reply = Json::parse(a.body);
  ASSERT_EQ(reply["count"], 5) << a.body;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(reply["frames"][i]["t"], double(i));
    const auto frame = server.get(reply["frames"][i]["url"].get<std::string>(), token);
    ASSERT_EQ(frame.status, 200);
    const Picture p = look(server.home(), frame.body);
    if (i == 0) EXPECT_LT(p.grey, 40) << i;
    else EXPECT_GT(p.grey, 215) << i;
  }
  // Half a second later each label shows a black frame again.
  const auto b = post("/frames/flash.mp4", R"({"fps":1,"start":0.5,"end":4.5,"maxWidth":64})");
  ASSERT_EQ(b.status, 200) << b.body;
  const Json later = Json::parse(b.body);
  // The lower bound keeps the loop below from passing on a reply without frames.
  ASSERT_GE(later["count"].get<int>(), 3) << b.body;
  for (int i = 0; i < later["count"].get<int>(); ++i) {
    EXPECT_EQ(later["frames"][i]["t"], 0.5 + i);
    EXPECT_LT(look(server.home(), server.get(later["frames"][i]["url"].get<std::string>(), token).body).grey, 40);
  }
}

// A time between two frames shows the earlier one, as a player shows it; a
// key frame every half second makes the seek land near the time.
TEST_F(ToolRoutes, ThumbnailsAreThePictureShownAtTheirTime) {
  // Frame 12 at 10 frames a second is the white one, and `-g 5` puts a key frame at least every
  // five frames.
  generate("flash.mp4", white_at("12", 3, 10) + " -g 5");  // white from 1.2 s to 1.3 s
  // The times lie on both sides of each edge: 1.19 still belongs to frame 11, 1.299 to the white
  // frame 12, and 1.3 is already frame 13. Rounding to the nearest frame would get 1.19 and 1.299
  // wrong.
  const struct {
    const char* t;
    bool white;
  } cases[] = {{"1.19", false}, {"1.2", true}, {"1.25", true}, {"1.299", true}, {"1.3", false}, {"1.55", false}};
  for (const auto& c : cases) {
    const auto a = server.get(std::string("/thumbnail/flash.mp4?t=") + c.t, token);
    ASSERT_EQ(a.status, 200) << c.t << " " << a.body;
    const int grey = look(server.home(), a.body).grey;
    if (c.white) EXPECT_GT(grey, 215) << c.t;
    else EXPECT_LT(grey, 40) << c.t;
  }
}

// A photo, a sound file, a one-frame clip and a time past the end.
TEST_F(ToolRoutes, FramesAndThumbnailsOfStillsSoundAndShortClips) {
  generate("photo.jpg", "-f lavfi -i color=white:size=64x48 -frames:v 1");
  generate("tone.wav", "-f lavfi -i sine=frequency=440:duration=1");
  // 0.04 s at 25 frames a second is exactly one frame. In the half-second clip below, frame 12
  // begins at 0.48 s and is the last, with black ones before it.
  generate("one.mp4", white_at("0", 0.04));
  generate("ends-white.mp4", white_at("12", 0.5));
  const struct {
    const char* name;
    int status;
    const char* error;
  } frames[] = {
      {"photo.jpg", 400, "Frame extraction needs a video; this file is a photo"},
      {"tone.wav", 400, "Frame extraction needs a video; this file has only sound"},
      {"one.mp4", 200, nullptr},
  };
  for (const auto& c : frames) {
    const auto a = post(std::string("/frames/") + c.name, R"({"fps":1,"maxWidth":64})");
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
    if (c.error) EXPECT_EQ(message(a), c.error) << c.name;
    else EXPECT_EQ(Json::parse(a.body)["count"], 1) << a.body;
  }
  // Apart from the photo, which has no timeline, each time is at or past the end of its clip. For
  // `ends-white.mp4` a bright result can only be the last picture, since all the earlier ones are
  // black.
  const struct {
    const char* path;
    int grey_above;
  } shots[] = {
      {"/thumbnail/photo.jpg?t=5", 215},
      {"/thumbnail/one.mp4?t=0.5", 215},
      {"/thumbnail/ends-white.mp4?t=0.5", 215},
      {"/thumbnail/ends-white.mp4?t=30", 215},
  };
  for (const auto& c : shots) {
    const auto a = server.get(c.path, token);
    ASSERT_EQ(a.status, 200) << c.path << " " << a.body;
    EXPECT_GT(look(server.home(), a.body).grey, c.grey_above) << c.path;
  }
}

// Wide pixels (HDV's 1440x1080 shown 16:9) are shown wide.
TEST_F(ToolRoutes, PicturesAreShownWithTheirSampleAspect) {
  // With pixels 4/3 as wide as high, 1440 columns are shown as 1920, so the picture is 16:9 and
  // fits as 320x180 or 640x360. Ignoring the aspect would give 320x240 for the thumbnail.
  generate("hdv.mp4", "-f lavfi -i testsrc2=size=1440x1080:rate=5:duration=1 -vf setsar=4/3 -c:v libx264 "
                      "-preset ultrafast -pix_fmt yuv420p");
  const auto shot = server.get("/thumbnail/hdv.mp4", token);
  ASSERT_EQ(shot.status, 200) << shot.body;
  EXPECT_EQ(look(server.home(), shot.body).size, "320x180");
  const auto a = post("/frames/hdv.mp4", R"({"fps":1,"maxWidth":640})");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto frame = server.get(Json::parse(a.body)["frames"][0]["url"].get<std::string>(), token);
  EXPECT_EQ(look(server.home(), frame.body).size, "640x360");
}

// A browser's live recording has no duration in its header: the routes take
// it from a read of its packets.
TEST_F(ToolRoutes, ABrowserRecordingWithoutADurationInItsHeader) {
  const auto file = media / "take.webm";
  // Writing to a pipe is what leaves the duration out: the muxer cannot seek back to fill it in at
  // the end. `generate` names an output file, so it would not give such a recording.
  ASSERT_EQ(std::system(("/usr/bin/ffmpeg -hide_banner -loglevel error -f lavfi -i "
                         "testsrc2=size=64x48:rate=10:duration=4 -f lavfi -i sine=frequency=300:duration=4 "
                         "-c:v libvpx -b:v 100k -c:a libopus -f webm pipe:1 > '" + file.string() + "'")
                            .c_str()),
            0);
  // Confirms the premise first; with a duration in the header the checks below would prove nothing
  // about reading packets.
  ASSERT_EQ(run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'").out,
            "N/A\n");
  const auto peaks = server.get("/waveform/take.webm", token);
  ASSERT_EQ(peaks.status, 200) << peaks.body;
  EXPECT_EQ(Json::parse(peaks.body).size(), 40u);  // 4800-sample windows of four seconds at 48 kHz
  const auto a = post("/frames/take.webm", R"({"fps":1,"maxWidth":64})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json::parse(a.body)["count"], 4);
  // The same recording on both sides must line up at offset 0, and the reported duration must
  // again be the 4 s found without the header.
  const auto synced = post("/sync-clips", R"({"files":["take.webm","take.webm"]})");
  ASSERT_EQ(synced.status, 200) << synced.body;
  const Json body = Json::parse(synced.body);
  EXPECT_NEAR(body["durations"][0].get<double>(), 4.0, 0.05);
  EXPECT_NEAR(body["offset"].get<double>(), 0.0, 0.005);
}

}  // namespace
}  // namespace quillmoor::http::testing
