/*
 * Drives the conversion of WebM recordings to MP4 through a running server, posting files with
 * curl and checking the reply, the output folder, leftover work files and the commands the tools
 * received. The server finds shell wrappers in place of ffmpeg and ffprobe; they log their
 * arguments and can be rewritten to stall, fail or print made-up output. Timing tests follow one
 * order: install a wrapper, post from another thread, wait for the wrapper's marker file, change
 * something, then let the wrapper go on. The plain table tests call the checks directly, with no
 * server or tool.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "quillmoor/core/config.h"
#include "quillmoor/fs/work_folder.h"
#include "quillmoor/media/conversion.h"
#include "quillmoor/media/tools.h"
#include "support/http_fixture.h"

namespace quillmoor::http::testing {
namespace {

namespace fsys = std::filesystem;
using json = nlohmann::json;
using quillmoor::test::read_file;
using quillmoor::test::TempDir;
using quillmoor::test::write_file;
using quillmoor::testing::run_command;

// Recordings made with ffmpeg's own generators, once for the build tree:
// test processes run in parallel and share them under a lock.
class Recordings {
 public:
  // Makes the recording the first time it is asked for and returns the same file afterwards. The
  // exclusive lock is held from the existence check to the rename, so a second process waits and
  // then finds the finished file.
  static fsys::path path(const std::string& name) {
    // The odd sides of take.webm, 1281 by 721, are there to make the padding to even sides visible
    // in the result.
    static const std::map<std::string, std::string> kMade{
        {"take.webm", "-f lavfi -i testsrc=size=1281x721:rate=5:duration=2 -f lavfi -i sine=duration=2 "
                      "-c:v libvpx -deadline realtime -cpu-used 8 -c:a libopus"},
        {"silent.webm", "-f lavfi -i testsrc=size=160x120:rate=5:duration=1 -c:v libvpx -deadline realtime"},
        // A side over the limit, a pixel wide.
        {"thin.webm", "-f lavfi -i testsrc=size=2x4098:rate=5:duration=0.2 -c:v libvpx -deadline realtime "
                      "-cpu-used 8"},
        // Over ten minutes in a few frames.
        {"sparse.webm", "-f lavfi -i testsrc=size=64x64:rate=1/10:duration=601 -c:v libvpx -deadline realtime "
                        "-cpu-used 8"},
    };
    const fsys::path dir = fsys::path(QUILLMOOR_BINARY_DIR) / "test-media" / "recordings";
    const fsys::path file = dir / name;
    fsys::create_directories(dir);
    const int lock = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    if (!fsys::exists(file)) {
      // Written under another name, so a run that is cut short never leaves half a recording under
      // the final one; -y overwrites such a remnant next time. The name still ends in .webm
      // because ffmpeg picks the container from the extension.
      const fsys::path part = dir / (name + ".part.webm");
      const std::string cmd = "/usr/bin/ffmpeg -hide_banner -loglevel error -y " + kMade.at(name) + " '" +
                              part.string() + "'";
      if (std::system(cmd.c_str()) != 0) std::abort();
      fsys::rename(part, file);
    }
    ::close(lock);
    return file;
  }
};

// Keeps spaces and shell characters in a path literal. The path itself must not contain a single
// quote, as none is escaped.
std::string shell_quote(const fsys::path& p) { return "'" + p.string() + "'"; }

// A server whose tools are small wrappers around the real ffmpeg and ffprobe:
// each run's arguments are logged, and a test may replace a wrapper.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // Builds the server around freshly written wrappers and sets the token, the grant and the output
  // folder to match it. Tests call it again after server.reset() to get other seams or a server
  // with no memory of earlier runs. It puts the plain wrappers back, so a special wrapper has to
  // be installed after this call.
  void start(RouterSeams seams = {}) {
    fsys::create_directories(tools.path());
    wrap("ffmpeg", "");
    wrap("ffprobe", "");
    const auto tools_dir = tools.path();
    server.emplace(false, std::move(seams), CoreSeams{}, false, std::nullopt,
                   [&](Config& config, const fsys::path&) { config.ffmpeg_dir = tools_dir; });
    token = server->pair(kOrigin);
    out = server->home() / "out";
    fsys::create_directories(out);
    // A failed grant becomes an empty id, which the assertion below turns into a test failure.
    grant_id = server->core().grant_folder(kOrigin, out, true).value_or("");
    ASSERT_FALSE(grant_id.empty());
  }
  // A tool script: `before` runs first, then the real tool with the arguments.
  void wrap(const std::string& name, const std::string& before) {
    const auto script = tools.path() / name;
    // Removing the old script first means the new one is a separate file, so a shell still reading
    // the old script is not handed changed text.
    fsys::remove(script);
    // The arguments are logged before `before` runs, so a run that is held up or exits early is
    // logged too. The closing exec replaces the shell with the real tool under the same process
    // id, so a signal sent to the wrapper reaches the tool.
    write_file(script, "#!/bin/sh\necho \"$*\" >> " + shell_quote(log_path(name)) + "\n" + before + "\nexec /usr/bin/" +
                           name + " \"$@\"\n");
    ::chmod(script.c_str(), 0755);
  }
  // The logs lie beside the tools folder, not among the scripts, and rewriting a wrapper leaves
  // its log in place.
  fsys::path log_path(const std::string& name) const { return tools.path().parent_path() / (name + ".log"); }
  // Gives one entry per run, oldest first, with the arguments joined by spaces. A tool that has
  // not run gives an empty list, which the refusal tests rely on.
  std::vector<std::string> log(const std::string& name) const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_path(name)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Sends the file byte for byte and blocks until the answer is in, so a test that must act during
  // a conversion calls it through std::async. The query goes into the URL as it stands and must
  // already be percent-encoded.
  Answer post(const std::string& query, const fsys::path& body,
              const std::string& type = "application/octet-stream") const {
    std::string command = "curl -s -i --max-time 300 -X POST -H 'Origin: " + std::string(kOrigin) +
                          "' -H 'x-tarnwick-token: " + token + "' -H 'Content-Type: " + type + "' --data-binary @" +
                          shell_quote(body) + " '" + server->url("/convert-recording" + query) + "'";
    return parse_answer(run_command(command).out);
  }
  // Parsing with exceptions off yields a non-object for a body that is not JSON; the raw body is
  // then returned, so a failed comparison shows what really arrived.
  static std::string message(const Answer& a) {
    auto j = json::parse(a.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : a.body;
  }
  // Adds up the temporary files in both work folders. A folder that was never created counts as
  // empty.
  int work_leftovers() const {
    int n = 0;
    for (const char* folder : {"conversion-temp", "media-temp"}) {
      const auto dir = server->data_dir() / folder;
      if (fsys::exists(dir)) n += quillmoor::test::temp_files_in(dir);
    }
    return n;
  }
  // Calls the real ffprobe by its full path, past the wrapper, so checking a result adds nothing
  // to the log and is not held up by a stalling script.
  json probe(const fsys::path& file) const {
    return json::parse(run_command("/usr/bin/ffprobe -v error -show_streams -show_format -of json " +
                                   shell_quote(file))
                           .out);
  }
  // Waits until no conversion holds an upload permit any more.
  void wait_until_finished() const {
    while (server->core().upload_permits().available() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Recordings rec;
  TempDir tools_home;  // scratch files of the test
  // Puts the scripts one level down in their own temporary folder, which leaves the level above
  // free for the logs.
  struct Tools {
    fsys::path path() const { return dir.path() / "tools"; }
    TempDir dir;
  } tools;
  // Optional so that a test can destroy the server and start another. Declared after the tools, it
  // is destroyed before them, so the scripts outlive the server that runs them.
  std::optional<TestServer> server;
  // This and the two members below belong to the current server and are replaced by each start().
  std::string token;
  std::string grant_id;
  fsys::path out;
};

TEST_F(ConversionTest, ConvertsARecordingIntoTheGrant) {
  // The %20 must come back as a space, and the upper-case extension must be accepted and kept as
  // written.
  Answer a = post("?out=Take%201.MP4&dir=takes", rec.path("take.webm"));
  ASSERT_EQ(a.status, 200) << a.body;
  const json reply = json::parse(a.body);
  EXPECT_EQ(reply["absDir"], (out / "takes").string());
  EXPECT_EQ(reply["baseDir"], out.string());
  EXPECT_EQ(reply["dir"], "takes");
  EXPECT_NEAR(reply["durationSec"].get<double>(), 2.0, 0.1);
  EXPECT_EQ(reply["filename"], "Take 1.MP4");
  // Both sides are rounded up to even numbers: 1281 becomes 1282 and 721 becomes 722.
  EXPECT_EQ(reply["width"], 1282);
  EXPECT_EQ(reply["height"], 722);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["relativePath"], "takes/Take 1.MP4");
  const auto file = out / "takes" / "Take 1.MP4";
  const json streams = probe(file)["streams"];
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["width"], 1282);
  EXPECT_EQ(streams[0]["height"], 722);
  EXPECT_EQ(streams[1]["codec_name"], "aac");

  // The same name again is refused and the first file stays as it was.
  const std::string first = read_file(file);
  a = post("?out=Take%201.MP4&dir=takes", rec.path("take.webm"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(message(a), "File already exists");
  EXPECT_EQ(read_file(file), first);

  a = post("?out=silent.mp4", rec.path("silent.webm"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body)["relativePath"], "silent.mp4");
  // Without a dir in the query the reply carries a JSON null, not an empty string.
  EXPECT_EQ(json::parse(a.body)["dir"], nullptr);
  const json silent = probe(out / "silent.mp4")["streams"];
  // The audio mapping is optional, so a recording without sound converts to a file with a single
  // stream.
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0]["codec_type"], "video");

  EXPECT_EQ(work_leftovers(), 0);
  EXPECT_EQ(server->core().media_tools().staged_bytes(), 0u);
}

// What the recording's probe and the converted file's probe must show, on
// probes as ffprobe writes them; the route's use of each verdict is the
// end-to-end case below.
TEST(ConversionVerdicts, TheRecordingsPictureAndTheConvertedDuration) {
  // Width and height are pasted in as raw JSON text, which lets a row supply a quoted string or a
  // negative number as well as a plain one.
  auto video = [](const std::string& width, const std::string& height) {
    return R"({"codec_type":"video","width":)" + width + R"(,"height":)" + height + "}";
  };
  const std::string audio = R"({"codec_type":"audio","sample_rate":"48000"})";
  struct Picture {
    std::string streams;
    std::uint64_t width, height;  // 0: refused with the message
    std::string message;
  };
  // 4096 by 2160 passes either way up, while 4096 by 2161 fails, and 4097 fails even beside a side
  // of 2. The row with audio first shows that the picture is found by its type, not its position.
  // In the row with the largest 64-bit values, multiplying the sides would wrap round to 1, so a
  // check on the area alone would let it through.
  const std::vector<Picture> pictures{
      {video("4096", "2160"), 4096, 2160, ""},
      {video("2160", "4096"), 2160, 4096, ""},
      {audio + "," + video("64", "48"), 64, 48, ""},
      {video("1", "1"), 1, 1, ""},
      {video("4096", "2161"), 0, 0, "Recording resolution exceeds limits"},
      {video("4097", "2"), 0, 0, "Recording resolution exceeds limits"},
      {video("2", "4097"), 0, 0, "Recording resolution exceeds limits"},
      {video("0", "48"), 0, 0, "Recording resolution exceeds limits"},
      {video("-64", "48"), 0, 0, "Recording resolution exceeds limits"},
      {video("\"64\"", "48"), 0, 0, "Recording resolution exceeds limits"},
      {video("18446744073709551615", "18446744073709551615"), 0, 0, "Recording resolution exceeds limits"},
      {R"({"codec_type":"video"})", 0, 0, "Recording resolution exceeds limits"},
      {audio, 0, 0, "Recording has no video"},
      {"", 0, 0, "Recording has no video"},
  };
  for (const auto& c : pictures) {
    SCOPED_TRACE(c.streams);
    const auto got = conversion::recording_picture(json::parse(R"({"streams":[)" + c.streams + "]}"));
    if (c.width == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), Error::invalid(c.message));
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->width, c.width);
      EXPECT_EQ(got->height, c.height);
    }
  }
  // A probe with no stream list at all must give an error, not an exception.
  EXPECT_FALSE(conversion::recording_picture(json::object()));

  // A value of -1 marks a refusal. Exactly 600 seconds passes and 600.001 does not; zero is
  // refused as well. The duration must be a string, as ffprobe writes it, and must be a number to
  // its last character, so both a bare 12 and "12s" fail. NaN needs its own row because a
  // comparison such as "greater than 600" is false for it.
  const std::vector<std::pair<std::string, double>> durations{
      {R"({"duration":"600.000000"})", 600},  {R"({"duration":"0.200000"})", 0.2},
      {R"({"duration":"600.001000"})", -1},  {R"({"duration":"0.000000"})", -1},
      {R"({"duration":"-1"})", -1},          {R"({"duration":"nan"})", -1},
      {R"({"duration":"inf"})", -1},         {R"({"duration":"12s"})", -1},
      {R"({"duration":""})", -1},            {R"({"duration":12})", -1},
      {R"({})", -1},
  };
  for (const auto& [format, seconds] : durations) {
    SCOPED_TRACE(format);
    const auto got = conversion::converted_duration(json::parse(R"({"format":)" + format + "}"));
    if (seconds < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), Error::invalid("Recording duration exceeds ten minutes"));
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_DOUBLE_EQ(*got, seconds);
    }
  }
  EXPECT_FALSE(conversion::converted_duration(json::object()));
}

TEST_F(ConversionTest, SizeAndDurationLimits) {
  struct Case {
    std::string recording;
    std::string dir;
    int status;
    std::string message;
  } cases[] = {
      {"silent.webm", "", 200, ""},
      {"thin.webm", "thindir", 400, "Recording resolution exceeds limits"},
      // Refused only by the converted file's probe, while the copy into the folder runs.
      {"sparse.webm", "longdir/takes", 400, "Recording duration exceeds ten minutes"},
  };
  for (const auto& c : cases) {
    const std::string dir = c.dir.empty() ? "" : "&dir=" + c.dir;
    // The output is named after the whole recording name, as in silent.webm.mp4, so rows cannot
    // collide.
    const Answer a = post("?out=" + c.recording + ".mp4" + dir, rec.path(c.recording));
    EXPECT_EQ(a.status, c.status) << c.recording << " " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(message(a), c.message) << c.recording;
    }
    EXPECT_EQ(fsys::exists(out / (c.recording + ".mp4")), c.status == 200) << c.recording;
  }
  EXPECT_EQ(work_leftovers(), 0);
  // A refused answer leaves nothing in the folder either, not even its staged
  // copy or the sub-folder it named.
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(out)) names.push_back(e.path().filename().string());
  // A single name here also proves that thindir and longdir, with its nested takes, are gone.
  EXPECT_EQ(names, std::vector<std::string>{"silent.webm.mp4"});
}

// The checks that refuse a request before its body is stored: the query,
// the content type and the recording's first bytes. The route's use of each
// is the end-to-end case below.
TEST(ConversionChecks, QueryTypeAndFirstBytes) {
  struct Case {
    std::string query;  // as sent, "?" included
    std::string type;
    std::string head;
    // Empty in the one row where all three checks pass.
    std::string message;
  } cases[] = {
      {"", "application/octet-stream", "\x1A\x45\xDF\xA3", "Invalid conversion query"},
      {"?out=a.mp4&", "application/octet-stream", "\x1A\x45\xDF\xA3", "Invalid conversion query"},
      {"?dir=x", "application/octet-stream", "\x1A\x45\xDF\xA3", "Expected output filename"},
      {"?Out=a.mp4", "application/octet-stream", "\x1A\x45\xDF\xA3", "Unknown or duplicate conversion field"},
      {"?out=a.mp4&out=b.mp4", "application/octet-stream", "\x1A\x45\xDF\xA3",
       "Unknown or duplicate conversion field"},
      {"?out=a.mov", "application/octet-stream", "\x1A\x45\xDF\xA3", "Expected MP4 filename"},
      {"?out=sub/a.mp4", "application/octet-stream", "\x1A\x45\xDF\xA3", "Expected MP4 filename"},
      {"?out=a.mp4", "application/octet-stream; charset=binary", "\x1A\x45\xDF\xA3", "Expected binary WebM"},
      {"?out=a.mp4", "Application/Octet-Stream", "\x1A\x45\xDF\xA3", "Expected binary WebM"},
      {"?out=a.mp4", "application/octet-stream", "\x1A\x45\xDF\xA4 not a recording", "Expected WebM recording"},
      {"?out=a.mp4", "application/octet-stream", std::string("\x1A\x45\xDF"), "Expected WebM recording"},
      {"?out=a.mp4", "application/octet-stream", "", "Expected WebM recording"},
      {"?out=a.mp4&dir=takes", "application/octet-stream", "\x1A\x45\xDF\xA3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.type);
    // The route hands over the text after "?", or nothing without one.
    const auto query =
        conversion::read_query(c.query.empty() ? std::nullopt : std::optional<std::string>(c.query.substr(1)));
    // The type is compared exactly: an added charset parameter or different letter case is
    // refused.
    const auto type = conversion::check_recording_type(c.type);
    // All four opening bytes must match. Three correct bytes, or none at all, are refused just
    // like a wrong fourth byte.
    const auto head = conversion::check_recording_head(c.head);
    // The first failing check in the route's order is the answer.
    const Error refused = !query ? query.error() : !type ? type.error() : !head ? head.error() : Error{};
    if (c.message.empty()) {
      EXPECT_TRUE(query && type && head);
      continue;
    }
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.message, c.message);
  }
  // The check takes a result that may already hold an error, here from a repeated header, and must
  // not pass it.
  EXPECT_FALSE(conversion::check_recording_type(fail(Error::invalid("Duplicate header"))));
}

TEST_F(ConversionTest, RefusalsBeforeAnyToolRuns) {
  const auto bad_magic = tools_home.path() / "bad.webm";
  write_file(bad_magic, "\x1A\x45\xDF\xA4 not a recording");
  const auto over = tools_home.path() / "over.webm";
  write_file(over, "\x1A\x45\xDF\xA3");
  // Extends the file with zeros without writing them out. The first bytes stay valid, so one byte
  // over the limit is the only reason left to refuse it.
  ASSERT_EQ(::truncate(over.c_str(), conversion::kRecordingLimit + 1), 0);
  const fsys::path take = rec.path("take.webm");
  // One refusal of each kind through the server; the table above holds the
  // rest of the query, type and first-bytes cases.
  struct Case {
    std::string query;
    std::string type;
    fsys::path body;
    int status;
    std::string message;
  } cases[] = {
      {"", "application/octet-stream", take, 400, "Invalid conversion query"},
      {"?out=a.mp4", "Application/Octet-Stream", take, 400, "Expected binary WebM"},
      {"?out=a.mp4", "application/octet-stream", bad_magic, 400, "Expected WebM recording"},
      {"?out=a.mp4", "application/octet-stream", over, 400, "Recording exceeds 128 MiB"},
  };
  for (const auto& c : cases) {
    const Answer a = post(c.query, c.body, c.type);
    EXPECT_EQ(a.status, c.status) << c.query << " " << c.type;
    EXPECT_EQ(message(a), c.message) << c.query << " " << c.type;
  }
  // Making take.webm does not show up here, because Recordings calls ffmpeg directly and not
  // through the wrapper.
  EXPECT_TRUE(log("ffprobe").empty());
  EXPECT_TRUE(log("ffmpeg").empty());

  // Exactly the limit passes the size check and reaches the first probe.
  ASSERT_EQ(::truncate(over.c_str(), conversion::kRecordingLimit), 0);
  // Four valid bytes followed by zeros are not a playable recording, so the refusal now comes from
  // the tools and carries a different message.
  const Answer a = post("?out=a.mp4", over);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(message(a), "Unsupported or invalid media");
  // Only the ffprobe log is counted, since the encode is started beside the probe and may or may
  // not have been logged.
  EXPECT_EQ(log("ffprobe").size(), 1u);
  EXPECT_TRUE(fsys::is_empty(out));
}

TEST_F(ConversionTest, EncoderChoiceShapesTheArguments) {
  // The arguments shared by both encoders. The pad filter rounds each side up to an even number,
  // ceil(1281/2)*2 = 1282, because yuv420p stores colour at half size in both directions. The
  // question mark in 0:a:0? lets a silent recording through. The fragmented layout is needed
  // because the output is a pipe: an ordinary MP4 needs a seek back to finish the file.
  const std::vector<std::string> tail{"-b:v",     "8000000", "-map",   "0:v:0",   "-map",
                                      "0:a:0?",   "-map_metadata",     "-1",      "-vf",
                                      "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-pix_fmt", "yuv420p",
                                      "-c:a",     "aac",     "-b:a",   "192k",    "-movflags",
                                      "frag_keyframe+empty_moov",      "-f",      "mp4", "pipe:1"};
  // Joins with single spaces, the same form in which the wrapper logs its arguments.
  auto joined = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    std::string s;
    for (const auto& a : head) s += (s.empty() ? "" : " ") + a;
    return s;
  };
  // The conversion run is the logged ffmpeg line that ends with the operation.
  auto conversion_runs = [&] {
    // Collects just the part after the input, dropping the general options before it; 9 is the
    // length of "-i input ". Listing the encoders does not end in pipe:1 and is left out.
    std::vector<std::string> runs;
    for (const auto& line : log("ffmpeg"))
      if (line.ends_with("pipe:1")) runs.push_back(line.substr(line.find("-i input ") + 9));
    return runs;
  };

  EXPECT_EQ(post("?out=a.mp4", rec.path("silent.webm")).status, 200);
  EXPECT_EQ(post("?out=b.mp4", rec.path("silent.webm")).status, 200);
  // Four encoder arguments and 21 shared ones. The joined log text cannot tell one argument with a
  // space from two, so the count is checked separately.
  EXPECT_EQ(conversion::arguments(H264Encoder::libx264).size(), 25u);
  EXPECT_EQ(conversion_runs(),
            (std::vector<std::string>{joined({"-c:v", "libx264", "-preset", "ultrafast"}),
                                      joined({"-c:v", "libx264", "-preset", "ultrafast"})}));
  int asked = 0;
  for (const auto& line : log("ffmpeg")) asked += line == "-hide_banner -encoders";
  // Two conversions ask for the encoder list once, so the server keeps the answer. That is why
  // each case below needs a new server.
  EXPECT_EQ(asked, 1);

  // A fresh server whose ffmpeg lists the hardware encoder, then one listing neither.
  struct Case {
    std::string listed;
    std::string arguments;
  } cases[] = {
      {"h264_videotoolbox", joined({"-c:v", "h264_videotoolbox"})},
      {"libx265", joined({"-c:v", "h264_videotoolbox"})},
  };
  // With libx264 not listed the choice is h264_videotoolbox, whether or not that one is listed.
  // The encode itself still goes to the real ffmpeg, which is expected to fail for lack of that
  // encoder, hence the 400.
  for (const auto& c : cases) {
    server.reset();
    // Clears the earlier runs, so that exactly one conversion is expected in the log.
    fsys::remove(log_path("ffmpeg"));
    fsys::remove_all(out);
    start();
    // Installed after start(), which would overwrite it, and still in time because the list is
    // first asked for during a conversion. The dashed line has to be printed, since names count
    // only after it. Calls other than the listing go on to the real tool.
    wrap("ffmpeg", "if [ \"$2\" = -encoders ]; then printf ' V..... = Video\\n ------\\n V....D " + c.listed +
                       "  H.264 (codec h264)\\n'; exit 0; fi");
    const Answer a = post("?out=a.mp4", rec.path("silent.webm"));
    EXPECT_EQ(a.status, 400) << c.listed;
    EXPECT_EQ(message(a), "Unsupported or invalid media");
    EXPECT_EQ(conversion_runs(), std::vector<std::string>{c.arguments}) << c.listed;
    EXPECT_TRUE(fsys::is_empty(out));
    EXPECT_EQ(work_leftovers(), 0);
  }
}

TEST(EncoderListing, NamesAreTheSecondFieldOfTheTable) {
  // Holds a name above the dashed line and another inside a description, neither of which may
  // count as listed.
  const std::string listing =
      "Encoders:\n V..... = Video\n V..... libx264 is not in the table yet\n ------\n"
      " V....D libx264              libx264 H.264 (codec h264)\n"
      " A....D aac                  AAC (Advanced Audio Coding)\n"
      " V....D other                uses h264_videotoolbox inside\n";
  EXPECT_TRUE(encoder_listed(listing, "libx264"));
  EXPECT_TRUE(encoder_listed(listing, "aac"));
  EXPECT_FALSE(encoder_listed(listing, "h264_videotoolbox"));
  // The whole second field must match; the start of a name is not enough.
  EXPECT_FALSE(encoder_listed(listing, "libx26"));
  // Without the dashed line there is no table, so nothing is listed.
  EXPECT_FALSE(encoder_listed("V....D libx264 x\n", "libx264"));
}

TEST_F(ConversionTest, StaleWorkIsClearedLiveWorkCounts) {
  const auto temp = server->data_dir() / "conversion-temp";
  fsys::create_directories(temp / ".tmpStale1");
  write_file(temp / ".tmpStale1" / "upload", "x");
  // A sparse file of 600 MiB. A live folder of this size gets the request further down refused, so
  // the 200 here shows that the stale one was cleared before the space was counted.
  ASSERT_EQ(::truncate((temp / ".tmpStale1" / "upload").c_str(), 600 << 20), 0);
  EXPECT_EQ(post("?out=a.mp4", rec.path("silent.webm")).status, 200);
  EXPECT_FALSE(fsys::exists(temp / ".tmpStale1"));

  // A folder that another instance holds is neither removed nor ignored.
  auto live = WorkFolder::create(temp);
  ASSERT_TRUE(live);
  write_file(live->path() / "upload", "x");
  // The same size as the stale upload, so the only difference is that this folder is held. The
  // file has no data behind its length, which means that the length is what counts.
  ASSERT_EQ(::truncate((live->path() / "upload").c_str(), 600 << 20), 0);
  const Answer a = post("?out=b.mp4", rec.path("silent.webm"));
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(message(a), "Too many requests");
  EXPECT_TRUE(fsys::exists(live->path() / "upload"));
  EXPECT_FALSE(fsys::exists(out / "b.mp4"));
}

// A wrapper that, on the run whose arguments contain `when`, marks that it
// started and waits for the test to let it go.
std::string hold(const fsys::path& started, const fsys::path& release, const std::string& when) {
  // The quotes around `when` make the shell match it literally, and runs without it pass straight
  // through. The marker is touched before the loop, so once it exists the tool is known to be
  // held. Once the release file exists, later matching runs are not held.
  return "case \"$*\" in *\"" + when + "\"*) touch " + shell_quote(started) + "; while [ ! -e " + shell_quote(release) +
         " ]; do sleep 0.02; done;; esac";
}

// Returns as well when the answer arrives first, so a request refused before the tool ran does not
// hang the test. The caller cannot tell the two apart without checking the file.
void wait_for(const fsys::path& file, const std::future<Answer>& answer) {
  while (!fsys::exists(file) && answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
}

TEST_F(ConversionTest, AccessLostDuringTheConversionWritesNothing) {
  const auto started = tools_home.path() / "started";
  const auto release = tools_home.path() / "release";
  // Revoked while the first probe runs: the runner stops it.
  wrap("ffprobe", hold(started, release, "matroska"));
  auto answer = std::async(std::launch::async, [&] { return post("?out=a.mp4", rec.path("silent.webm")); });
  wait_for(started, answer);
  // The release file has not been written at this point, so the probe cannot finish by itself; an
  // answer arrives only because losing the grant ends the run.
  ASSERT_TRUE(server->core().revoke_grant(grant_id));
  Answer a = answer.get();
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(message(a), "Access denied");
  EXPECT_FALSE(fsys::exists(out / "a.mp4"));

  // Another folder made active while the result is probed: refused at the commit.
  fsys::remove(started);
  grant_id = server->core().grant_folder(kOrigin, out, true).value_or("");
  wrap("ffprobe", hold(started, release, "-f mov"));
  answer = std::async(std::launch::async, [&] { return post("?out=b.mp4", rec.path("silent.webm")); });
  wait_for(started, answer);
  const auto other = server->home() / "other";
  fsys::create_directories(other);
  ASSERT_TRUE(server->core().grant_folder(kOrigin, other, true));
  // Written only after the other folder has been granted, so the change is certain to come before
  // the commit.
  write_file(release, "");
  a = answer.get();
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(message(a), "Access denied");
  EXPECT_TRUE(fsys::is_empty(out));
  EXPECT_TRUE(fsys::is_empty(other));
  // The answer can go out before the conversion has cleaned up, so leftovers are counted only once
  // the upload permits are back.
  wait_until_finished();
  EXPECT_EQ(work_leftovers(), 0);
}

TEST_F(ConversionTest, TheEncodeRunsBesideTheProbeAndWaitsForItsVerdict) {
  const auto encoding = tools_home.path() / "encoding";
  const auto verdict = tools_home.path() / "verdict";
  const auto pid = tools_home.path() / "ffmpeg.pid";
  // The probe answers only when the test lets it, and then with no JSON.
  wrap("ffprobe", "while [ ! -e " + shell_quote(verdict) + " ]; do sleep 0.02; done; echo nonsense; exit 0");
  struct Case {
    std::string encode;  // what the encode does once it has started
  } cases[] = {
      {"exec sleep 600"},  // still running when the probe refuses
      {"exit 1"},          // failed before the probe's verdict
  };
  for (const auto& c : cases) {
    // Both marker files are left from the previous row: one would end the wait too early, the
    // other would let the probe answer at once.
    fsys::remove(encoding);
    fsys::remove(verdict);
    // $$ is the shell's process id, and exec sleep keeps it, so the id stays right for the encode.
    // It is written before the marker, so the file is complete once the marker is seen.
    wrap("ffmpeg", "case \"$*\" in *pipe:1*) echo $$ > " + shell_quote(pid) + "; touch " + shell_quote(encoding) +
                       "; " + c.encode + ";; esac");
    auto answer = std::async(std::launch::async, [&] { return post("?out=a.mp4", rec.path("silent.webm")); });
    wait_for(encoding, answer);
    // If the marker is missing, the wait ended because the answer was ready, so get() in the
    // message does not block.
    ASSERT_TRUE(fsys::exists(encoding)) << c.encode << " " << answer.get().body;
    // Probe and encode hold one run permit between them: the other is free.
    {
      // There are two permits in all: the conversion has one, this takes the other, and a third
      // request must fail. The block hands it back before the conversion goes on.
      auto other = server->core().media_tools().take_permit();
      EXPECT_TRUE(other) << c.encode;
      EXPECT_FALSE(server->core().media_tools().take_permit()) << c.encode;
    }
    write_file(verdict, "");
    const Answer a = answer.get();
    EXPECT_EQ(a.status, 400) << c.encode;
    // Both rows give the probe's message. An encode that has already failed must not decide the
    // answer before the probe has spoken.
    EXPECT_EQ(message(a), "Invalid recording metadata") << c.encode;
    // The encode is stopped by the time the answer is out.
    const pid_t encoder = std::stoi(read_file(pid));
    // Signal 0 only asks whether the process exists. ESRCH means that it has also been reaped,
    // since an ended process nobody has waited for would still be found.
    EXPECT_TRUE(::kill(encoder, 0) == -1 && errno == ESRCH) << c.encode;
    EXPECT_TRUE(fsys::is_empty(out));
    wait_until_finished();
    EXPECT_EQ(work_leftovers(), 0);
    EXPECT_EQ(server->core().media_tools().staged_bytes(), 0u);
  }
}

TEST_F(ConversionTest, TimedOutRequestCommitsNothing) {
  // File work runs on a pool the test can hold up, so that the commit comes
  // only after the gate has answered 408.
  boost::asio::thread_pool pool(1);
  server.reset();
  RouterSeams seams;
  // Covers the whole request, and runs out while the commit is held up below.
  seams.timeout = std::chrono::seconds(3);
  seams.blocking = pool.get_executor();
  start(seams);
  const auto started = tools_home.path() / "started";
  const auto release = tools_home.path() / "release";
  wrap("ffprobe", hold(started, release, "-f mov"));
  auto answer = std::async(std::launch::async, [&] { return post("?out=a.mp4", rec.path("silent.webm")); });
  wait_for(started, answer);
  std::promise<void> go;
  // Occupies the pool's only thread, so later file work queues behind it. It is posted after the
  // upload has been stored and the result probe has begun, and before that probe is released,
  // which leaves the commit as the work that gets stuck.
  boost::asio::post(pool, [ready = go.get_future().share()] { ready.wait(); });
  write_file(release, "");
  const Answer a = answer.get();
  EXPECT_EQ(a.status, 408);
  // Has to come before the wait: the conversion cannot give back its permit while the pool is
  // blocked. The queued work then runs with the 408 already sent and must leave the folder empty.
  go.set_value();
  wait_until_finished();
  EXPECT_TRUE(fsys::is_empty(out));
  EXPECT_EQ(work_leftovers(), 0);
}

}  // namespace
}  // namespace quillmoor::http::testing
