/*
 * Runs the proxy routes end to end with real media: a test generates a clip, posts it to
 * /proxy-start, polls /proxy-status until the job ends, then downloads the result and probes it.
 * Wrapper scripts stand in front of ffmpeg and ffprobe, so a test can read the arguments of each
 * build and can feed in invented dimensions. The clips themselves are made and measured with tools
 * called directly, which keeps those runs out of the log. Jobs finish in the background, so
 * results may be read only after settled() returns.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "support/http_fixture.h"

#include "quillmoor/core/config.h"
#include "quillmoor/media/proxy.h"

namespace quillmoor::http::testing {
namespace {

using quillmoor::test::read_file;
using quillmoor::test::write_file;
using quillmoor::testing::run_command;
using Json = nlohmann::json;

// A server whose ffmpeg logs each run's arguments and runs the real one;
// its ffprobe answers a source that is itself a probe JSON with that text.
class ProxyRoutes : public ::testing::Test {
 protected:
  ProxyRoutes()
      : server(false, {}, {}, false, std::nullopt, [](Config& config, const std::filesystem::path& home) {
          // The tool directory has to be named while the server is being set up; the scripts
          // themselves are written later, in SetUp, before any request needs them.
          config.ffmpeg_dir = home / "tools";
          std::filesystem::create_directories(home / "tools");
        }) {}
  void SetUp() override {
    const auto tools = server.home() / "tools";
    media = server.home() / "media";
    std::filesystem::create_directories(media);
    // Each run adds one line to the log, its arguments separated by spaces. The exec then replaces
    // the shell, so the server deals with the real ffmpeg's exit status and output.
    script(tools / "ffmpeg", "printf '%s ' \"$@\" >> '" + log().string() + "'; echo >> '" + log().string() +
                                 "'\nexec /usr/bin/ffmpeg \"$@\"");
    // The wrapper looks at the file called "input" in its working directory. If that begins with a
    // brace, its text is returned as the probe result, so a test can claim any codec or size
    // without encoding a picture.
    script(tools / "ffprobe",
           "if [ \"$(head -c 1 input)\" = '{' ]; then exec cat input; fi\nexec /usr/bin/ffprobe \"$@\"");
    token = server.pair(kOrigin);
    // The origin is paired first, then given the folder; without the grant its requests for these
    // files would be denied.
    ASSERT_TRUE(server.core().grant_folder(kOrigin, media, false));
  }
  static void script(const std::filesystem::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  std::filesystem::path log() const { return server.home() / "ffmpeg-runs"; }
  // Counts builds by the last arguments of a proxy run, so ffmpeg runs for other purposes do not
  // count.
  int proxy_builds() const {
    const std::string text = read_file(log());
    int n = 0;
    for (std::size_t at = text.find("empty_moov+frag_keyframe -f mp4 pipe:1"); at != std::string::npos;
         at = text.find("empty_moov+frag_keyframe -f mp4 pipe:1", at + 1))
      ++n;
    return n;
  }
  // Calls ffmpeg by its full path, past the logging wrapper. The assertion ends only this helper,
  // not the test that called it.
  void generate(const std::string& name, const std::string& args) {
    const std::string cmd =
        "/usr/bin/ffmpeg -hide_banner -loglevel error -y " + args + " '" + (media / name).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The body stands in single quotes on a shell command line, so it must not contain one itself.
  Answer post(const std::string& path, const std::string& body) const {
    return server.curl("-X POST -H 'x-tarnwick-token: " + token + "' -H 'Content-Type: application/json' --data '" +
                           body + "'",
                       path);
  }
  Json job(const std::string& name) const {
    const Json status = Json::parse(server.get("/proxy-status", token).body, nullptr, false);
    // A name without a job, or an answer that is not JSON, gives a null value instead of an
    // exception.
    return status.is_object() && status["files"].contains(name) ? status["files"][name] : Json();
  }
  // Polls the page's own view until the build has ended, however long a
  // busy machine makes it: the build's own time-out ends one that hangs.
  Json settled(const std::string& name) const {
    for (;;) {
      Json j = job(name);
      // A null value keeps the loop going as well, so call this only for a file that /proxy-start
      // has accepted. The state returned may be a failure; the caller checks it.
      if (j.is_object() && j["state"] != "pending" && j["state"] != "building") return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // With csv=p=0 the output is bare values, such as "h264,1280,720" for a video stream's codec,
  // width and height.
  std::string probe(const std::string& file, const std::string& entries, const std::string& stream) const {
    return run_command("ffprobe -v error -select_streams " + stream + " -show_entries " + entries +
                       " -of csv=p=0 '" + file + "'")
        .out;
  }
  // Gives the error text of a JSON answer, or the raw body if there is none, so that a failed
  // comparison shows what came back.
  static std::string message(const Answer& a) {
    auto parsed = Json::parse(a.body, nullptr, false);
    return parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>() : a.body;
  }

  TestServer server;
  std::filesystem::path media;
  std::string token;
};

TEST_F(ProxyRoutes, BuildsAPlayableProxy) {
  // 1080p at 30 frames a second for two seconds gives 60 frames, the number counted in the proxy
  // below.
  generate("clip.mov", "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=2 -f lavfi -i sine=duration=2 "
                       "-c:v mpeg4 -q:v 5 -c:a aac -shortest");
  const auto first = post("/proxy-start", R"({"file":"clip.mov"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body,
            R"({"needsProxy":true,"ok":true,"proxy":{"error":null,"progress":0.0,"state":"pending","url":null}})");
  const Json done = settled("clip.mov");
  ASSERT_EQ(done["state"], "ready") << done;
  const std::string url = done["url"];
  // The name after the prefix is 64 characters long, followed by the four of ".mp4".
  ASSERT_EQ(url.size(), std::string("/video/__quillmoor_proxy__/").size() + 64 + 4) << url;
  EXPECT_TRUE(url.starts_with("/video/__quillmoor_proxy__/") && url.ends_with(".mp4"));

  const auto streamed = server.get(url, token);
  ASSERT_EQ(streamed.status, 200);
  const auto file = server.home() / "proxy.mp4";
  write_file(file, streamed.body);
  // 1920x1080 is scaled by two thirds to 1280x720.
  EXPECT_EQ(probe(file.string(), "stream=codec_name,width,height", "v"), "h264,1280,720\n");
  EXPECT_EQ(probe(file.string(), "stream=codec_name", "a"), "aac\n");
  const std::string keys = probe(file.string(), "frame=key_frame", "v");
  // One "1" for each of the 60 frames and no "0": every frame is a key frame, so a player can seek
  // to any of them without decoding earlier ones.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), '1'), 60) << keys;
  EXPECT_EQ(keys.find('0'), std::string::npos) << keys;
  // The cache counts exactly the bytes that were streamed.
  EXPECT_EQ(server.get("/proxy-cache-info", token).body,
            R"({"bytes":)" + std::to_string(streamed.body.size()) + R"(,"count":1})");

  // Asked again: the same finished job, no second build; the listing shows it too.
  const auto again = post("/proxy-start", R"({"file":"clip.mov"})");
  EXPECT_EQ(Json::parse(again.body)["proxy"], done);
  EXPECT_EQ(proxy_builds(), 1);
  const Json listing = Json::parse(server.get("/files", token).body);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["proxy"], done);

  // A proxy is browser-compatible; forced, it is still refused as a source.
  const std::string proxy_name = url.substr(std::string("/video/").size());
  // Without "/video/" the proxy's address is a file name that the page can send back as a source.
  EXPECT_EQ(post("/proxy-start", R"({"file":")" + proxy_name + R"("})").body,
            R"({"needsProxy":false,"ok":true,"proxy":null})");
  const auto forced = post("/proxy-start", R"({"file":")" + proxy_name + R"(","force":true})");
  EXPECT_EQ(forced.status, 400);
  EXPECT_EQ(message(forced), "A proxy cannot be a proxy source");

  const auto cleared = post("/proxy-cache-clear", "");
  EXPECT_EQ(cleared.body, R"({"deleted":1,"ok":true})");
  // Once the cache is cleared, the old address is answered with 403, not 404.
  EXPECT_EQ(server.get(url, token).status, 403);
}

TEST_F(ProxyRoutes, AProxyIsNeverLargerThanItsSource) {
  const struct {
    std::string size;
    std::string proxy;
  } cases[] = {
      {"640x480", "640,480"},   // small: kept as it is
      {"1000x1000", "720,720"},  // one side over: fitted
      {"641x481", "640,480"},    // odd sides: made even, never enlarged
  };
  // A square of 1000 is limited by its height: 720/1000 brings both sides to 720. 641x481 loses
  // one pixel on each side, because this H.264 output needs even dimensions.
  for (const auto& c : cases) {
    const std::string name = "s" + c.size + ".mov";
    generate(name, "-f lavfi -i testsrc2=size=" + c.size + ":rate=10:duration=0.5 -c:v mpeg4 -q:v 5");
    // Forcing makes sure each size gets a job, whatever the server decides about the source's
    // codec.
    const auto started = post("/proxy-start", R"({"file":")" + name + R"(","force":true})");
    ASSERT_EQ(started.status, 200) << started.body;
    const Json done = settled(name);
    ASSERT_EQ(done["state"], "ready") << c.size << " " << done;
    const auto file = server.home() / ("proxy-" + c.size + ".mp4");
    write_file(file, server.get(done["url"].get<std::string>(), token).body);
    EXPECT_EQ(probe(file.string(), "stream=width,height", "v"), c.proxy + "\n") << c.size;
  }
}

TEST_F(ProxyRoutes, DecidesWhetherASourceNeedsOne) {
  EXPECT_EQ(server.get("/proxy-status", token).body,
            R"({"active":0,"files":{},"queued":0,"summary":{"building":0,"error":0,"pending":0,"ready":0}})");
  EXPECT_EQ(server.get("/proxy-cache-info", token).body, R"({"bytes":0,"count":0})");
  EXPECT_EQ(post("/proxy-cache-clear", "").body, R"({"deleted":0,"ok":true})");

  generate("web.mp4", "-f lavfi -i testsrc2=size=320x240:rate=10:duration=1 -c:v libx264 -preset ultrafast "
                      "-pix_fmt yuv420p");
  // There is no picture in this one, so even a forced request gets no proxy.
  generate("tone.wav", "-f lavfi -i sine=duration=1");
  // The two invented sources differ by one column: 8193x4096 is over the decode limit, and
  // 8192x4096 is just within it.
  write_file(media / "huge.mov", R"({"streams":[{"codec_type":"video","codec_name":"hevc","width":8193,"height":4096}]})");
  write_file(media / "wide.mov", R"({"streams":[{"codec_type":"video","codec_name":"hevc","width":8192,"height":4096}]})");
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"file":"web.mp4"})", 200, R"({"needsProxy":false,"ok":true,"proxy":null})"},
      {R"({"file":"tone.wav","force":true})", 200, R"({"needsProxy":false,"ok":true,"proxy":null})"},
      {R"({"file":"huge.mov"})", 400, "Image dimensions exceed the decode limit"},
      {R"({"file":1})", 400, "Invalid proxy request"},
      {R"({"file":"web.mp4","force":"yes"})", 400, "Invalid proxy request"},
      {R"({"file":"web.mp4","other":1})", 400, "Invalid proxy request"},
      {R"({"force":true})", 400, "Invalid proxy request"},
      {R"({"file":"missing.mov"})", 403, "Access denied"},
  };
  for (const auto& c : cases) {
    const auto a = post("/proxy-start", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    // Successful answers are compared whole, refusals by their message alone.
    EXPECT_EQ(a.status == 200 ? a.body : message(a), c.answer) << c.body;
  }
  // No request in the table may have started a build; this has to be checked before the forced one
  // below, which does.
  EXPECT_EQ(proxy_builds(), 0);

  // Forced, and as a positional record: a browser-compatible source gets a job.
  const auto forced = post("/proxy-start", R"(["web.mp4",true])");
  // The array gives the fields by position: the file, then the force flag.
  EXPECT_EQ(Json::parse(forced.body)["proxy"]["state"], "pending") << forced.body;
  EXPECT_EQ(settled("web.mp4")["state"], "ready");
  // At the limit the source is accepted (the fake probe's source then fails to build).
  EXPECT_EQ(Json::parse(post("/proxy-start", R"({"file":"wide.mov"})").body)["proxy"]["state"], "pending");
  EXPECT_EQ(settled("wide.mov")["error"], "Unsupported or invalid media");
}

// Outside the fixture no tool directory is configured. The answer is 503 although the test creates
// no clip.mov: the missing tools are reported, not the 403 that a missing file gets.
TEST(ProxyRoutesWithoutTools, AreNotAvailable) {
  TestServer server;
  const std::string token = server.pair(kOrigin);
  const auto a = server.curl("-X POST -H 'x-tarnwick-token: " + token +
                                 "' -H 'Content-Type: application/json' --data '{\"file\":\"clip.mov\"}'",
                             "/proxy-start");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"code":"not_available","error":"Not available in this version"})");
}

// Every frame a key frame at 8 Mbit/s fits the output limit for about four
// minutes; a longer clip gets the rate that fits and a key frame every 12
// frames, so that a 10-minute clip (made small here) still gets its proxy.
TEST_F(ProxyRoutes, ALongClipGetsARateThatFitsTheLimit) {
  // A length of 0 gets the full rate. At 200 s, 8,128,000 bits a second with sound make 203.2
  // million bytes, which still fits. The two long rows both come to about 228.2 million: 3,042,268
  // x 600 / 8 and 1,014,089 x 1800 / 8.
  const struct {
    double duration;
    std::uint64_t bps;
    unsigned keyframes;
  } rates[] = {
      {0, 8'000'000, 1}, {60, 8'000'000, 1}, {200, 8'000'000, 1}, {600, 2'914'268, 12}, {1800, 886'089, 12},
  };
  for (const auto& r : rates) {
    const auto rate = proxy::rate_for(r.duration);
    // The margin of 2 allows for rounding to whole bits.
    EXPECT_NEAR(double(rate.video_bps), double(r.bps), 2.0) << r.duration;
    EXPECT_EQ(rate.keyframe_interval, r.keyframes) << r.duration;
    // The sound and the video at their rates, for the whole clip, stay inside.
    EXPECT_LE((double(rate.video_bps) + 128'000) * r.duration / 8, 0.9 * Proxies::kOutputLimit) << r.duration;
  }

  // One picture a second and sound at 8 kHz: the length is what counts.
  generate("long.mkv", "-f lavfi -i testsrc2=size=64x48:rate=1:duration=600 -f lavfi -i "
                       "sine=duration=600:sample_rate=8000 -c:v mpeg4 -q:v 10 -c:a libopus -b:a 12k");
  const auto started = post("/proxy-start", R"({"file":"long.mkv","force":true})");
  ASSERT_EQ(started.status, 200) << started.body;
  const Json done = settled("long.mkv");
  ASSERT_EQ(done["state"], "ready") << done;
  // The rate of the clip's probed duration (600 s and a few milliseconds).
  const std::string runs = read_file(log());
  const auto at = runs.find("-b:v ");
  ASSERT_NE(at, std::string::npos) << runs;
  // The number begins five characters on, after "-b:v ", and stod stops at the space behind it.
  // Near 600 s, each extra second lowers the rate by about 5,000 bits, so a margin of 1000 allows
  // the probed length to be off by about 0.2 s.
  EXPECT_NEAR(std::stod(runs.substr(at + 5)), 2'914'268, 1000) << runs;
  // The spaces on both sides keep a value such as 120 from matching.
  EXPECT_NE(runs.find(" -g 12 "), std::string::npos) << runs;
  const auto file = server.home() / "long-proxy.mp4";
  write_file(file, server.get(done["url"].get<std::string>(), token).body);
  // The proxy has to last as long as its source, to within a second: a build cut short at the size
  // limit would fail here.
  EXPECT_NEAR(std::stod(probe(file.string(), "format=duration", "v")), 600, 1);
}

}  // namespace
}  // namespace quillmoor::http::testing
