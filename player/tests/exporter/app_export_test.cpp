#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "exporter/file_probe.h"
#include "support/ffmpeg_fixture.h"
#include "support/ws_client.h"

// The whole way: a page on the app's player port asks for an export; the app
// stages the media, runs the real player and publishes its file into the
// page's folder.
namespace quillmoor::http::testing {
namespace {

TEST(PageExport, APageGetsTheFileInItsFolder) {
  std::signal(SIGPIPE, SIG_IGN);
  ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  TestServer server(/*player=*/true, {}, {}, /*with_api=*/false, std::filesystem::path(PLAYER_PROGRAM));
  const std::string token = server.pair(kOrigin);
  const auto folder = server.home() / "exports";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(server.core().grant_folder(kOrigin, folder, true));
  ASSERT_EQ(::player::test::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264 -pix_fmt yuv420p",
                                 folder / "source.mp4"),
            "");
  ASSERT_EQ(::player::test::ffmpeg("-f lavfi -i color=c=0x2050C0:s=320x240 -frames:v 1", folder / "still.png"), "");
  ASSERT_EQ(::player::test::ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 3 -c:a pcm_s16le",
                                 folder / "tone.wav"),
            "");
  const std::string project =
      R"({"type":"project","project":{"id":"p","name":"proef","settings":{"width":320,"height":240,"fps":30},)"
      R"("timeline":{"tracks":[{"id":"v1","type":"video","clips":[)"
      R"({"id":"c1","type":"video","file":"source.mp4","startTime":0,"duration":2},)"
      R"({"id":"c2","type":"image","file":"still.png","startTime":2,"duration":1}]},)"
      R"({"id":"a1","type":"audio","clips":[)"
      R"({"id":"s1","type":"audio","file":"tone.wav","startTime":0,"duration":3}]}]}}})";
  const std::string out = run_ws_script(
      server, token,
      "async with connect(PLAYER, True) as ws:\n"
      "    while json.loads(await ws.recv())['type'] != 'hello': pass\n"
      "    await ws.send('" + project + "')\n"
      "    await ws.send(json.dumps({'type': 'export', 'options': {'name': 'clip'}}))\n"
      "    while True:\n"
      "        m = json.loads(await asyncio.wait_for(ws.recv(), 90))\n"
      "        if m['type'] in ('export-done', 'export-failed', 'error'):\n"
      "            print(json.dumps(m, sort_keys=True))\n"
      "            break\n");
  const auto exported = folder / "clip.mp4";
  EXPECT_EQ(out, R"({"path": ")" + exported.string() + R"(", "type": "export-done"})" "\n");

  const auto info = ::player::test::probe(exported);
  ASSERT_TRUE(info.is_object()) << out;
  ASSERT_EQ(info["streams"].size(), 2u);
  const auto& video = info["streams"][0];
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["pix_fmt"], "yuv420p");
  EXPECT_EQ(video["width"], 320);
  EXPECT_EQ(video["height"], 240);
  EXPECT_EQ(video["color_space"], "bt709");
  EXPECT_EQ(video["color_range"], "tv");
  EXPECT_EQ(video["nb_read_frames"], "90");
  const auto& audio = info["streams"][1];
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_EQ(audio["sample_rate"], "48000");
  EXPECT_EQ(audio["channels"], 2);
  EXPECT_NEAR(std::stod(audio["duration"].get<std::string>()), 3.0, 1024.0 / 48000 + 1e-6);
  EXPECT_GT(::player::test::rms(::player::test::audio_pcm(exported), 0, 3 * 48000), 0.03) << "the tone is in it";
}

}  // namespace
}  // namespace quillmoor::http::testing
