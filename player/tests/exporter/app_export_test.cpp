/*
 * Drives exports end to end through a test server that starts the real player program. Each test
 * makes its media with ffmpeg in a folder granted to the page's origin, then runs a Python script
 * that talks to the player port as the page would and prints the closing messages. Those lines are
 * compared whole, so wording, file names and order all count. The first test reads the finished
 * file back with ffprobe; the second feeds in sources that must fail and repeats the last failure
 * as a render job over HTTP.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>

#include "exporter/file_probe.h"
#include "quillmoor/player/state.h"
#include "support/ffmpeg_fixture.h"
#include "support/ws_client.h"

// The whole way: a page on the app's player port asks for an export; the app
// stages the media, runs the real player and publishes its file into the
// page's folder.
namespace quillmoor::http::testing {
namespace {

TEST(PageExport, APageGetsTheFileInItsFolder) {
  // Writing to a pipe or socket whose other end has gone would otherwise kill the whole test
  // process; ignored, it comes back as an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);
  ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  // Made after the two variables above are set, so that processes started from here can inherit
  // them.
  TestServer server(/*player=*/true, {}, {}, /*with_api=*/false, std::filesystem::path(PLAYER_PROGRAM));
  const std::string token = server.pair(kOrigin);
  const auto folder = server.home() / "exports";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(server.core().grant_folder(kOrigin, folder, true));
  // Two seconds of moving picture without sound. With the one-second still and the three-second
  // tone, picture and sound both end at 3 s.
  ASSERT_EQ(::player::test::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264 -pix_fmt yuv420p",
                                 folder / "source.mp4"),
            "");
  ASSERT_EQ(::player::test::ffmpeg("-f lavfi -i color=c=0x2050C0:s=320x240 -frames:v 1", folder / "still.png"), "");
  ASSERT_EQ(::player::test::ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 3 -c:a pcm_s16le",
                                 folder / "tone.wav"),
            "");
  // Pasted into a single-quoted Python string below, so it must hold no single quote and no line
  // break. The file names are relative to the granted folder.
  const std::string project =
      R"({"type":"project","project":{"id":"p","name":"proef","settings":{"width":320,"height":240,"fps":30},)"
      R"("timeline":{"tracks":[{"id":"v1","type":"video","clips":[)"
      R"({"id":"c1","type":"video","file":"source.mp4","startTime":0,"duration":2},)"
      R"({"id":"c2","type":"image","file":"still.png","startTime":2,"duration":1}]},)"
      R"({"id":"a1","type":"audio","clips":[)"
      R"({"id":"s1","type":"audio","file":"tone.wav","startTime":0,"duration":3}]}]}}})";
  // Waits for the hello before sending anything, then passes over progress and state messages
  // until one that closes the export. The 90 seconds apply to each message, not to the whole
  // export, so a slow run that keeps reporting is not cut off. Sorted keys give the printed line a
  // fixed order.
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
  // Picture first, sound second: the checks below rely on that order.
  ASSERT_EQ(info["streams"].size(), 2u);
  const auto& video = info["streams"][0];
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["pix_fmt"], "yuv420p");
  EXPECT_EQ(video["width"], 320);
  EXPECT_EQ(video["height"], 240);
  EXPECT_EQ(video["color_space"], "bt709");
  EXPECT_EQ(video["color_range"], "tv");
  // (2 s + 1 s) at 30 fps. ffprobe counts by decoding and reports the number as a string, as it
  // does the sample rate.
  EXPECT_EQ(video["nb_read_frames"], "90");
  const auto& audio = info["streams"][1];
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_EQ(audio["sample_rate"], "48000");
  EXPECT_EQ(audio["channels"], 2);
  // AAC comes in packets of 1024 samples, so the length may be off by one packet, 1024 / 48000 or
  // about 0.021 s.
  EXPECT_NEAR(std::stod(audio["duration"].get<std::string>()), 3.0, 1024.0 / 48000 + 1e-6);
  // ffmpeg's sine has an amplitude of 1/8, an RMS of about 0.088. The bound leaves room for
  // encoding and mixing but fails on silence.
  EXPECT_GT(::player::test::rms(::player::test::audio_pcm(exported), 0, 3 * 48000), 0.03) << "the tone is in it";
}

// Sources that stop a page's export or a render job are named as the page
// names them, never by their staged names: a photo format the tools do not
// read and a transport stream among other clips before anything runs, and a
// file cut short before its index (the moov at the end) when the export
// reaches it half way.
TEST(PageExport, ASourceThatFailsItIsNamed) {
  std::signal(SIGPIPE, SIG_IGN);
  ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  // Unlike the first test this one turns the API on, for the render job at the end.
  TestServer server(/*player=*/true, {}, {}, /*with_api=*/true, std::filesystem::path(PLAYER_PROGRAM));
  const std::string token = server.pair(kOrigin);
  const auto folder = server.home() / "exports";
  // The space in the folder name shows that a name with a subfolder and a space comes back to the
  // page unaltered.
  std::filesystem::create_directories(folder / "day 2");
  ASSERT_TRUE(server.core().grant_folder(kOrigin, folder, true));
  for (const char* name : {"a.mp4", "day 2/cut.mp4"}) {
    ASSERT_EQ(::player::test::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=30 -t 2 -c:v libx264 -pix_fmt yuv420p",
                                     folder / name),
              "");
  }
  // Half the bytes keep the name and the start of an MP4 but lose the index. It therefore passes
  // the format check that stops the next two files and fails once it is opened.
  std::filesystem::resize_file(folder / "day 2/cut.mp4", std::filesystem::file_size(folder / "day 2/cut.mp4") / 2);
  // A few bytes of text are enough, as the expected answer is a refusal of the format.
  test::write_file(folder / "IMG_0042.HEIC", "ftypheic, as far as anyone here can tell");
  // A sound, complete stream, so its refusal is about the format and not about damage.
  ASSERT_EQ(::player::test::ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=30 -t 1 -c:v libx264 -f mpegts",
                                   folder / "take.ts"),
            "");

  // Clip i starts at 2 * i seconds and lasts 2, which puts the cut file at 2 s of a 4 s timeline.
  // The first two projects are answered with an error without an export being asked for, and the
  // connection stays usable. Each answer is read before the next project is sent, so the three
  // printed lines match the three projects in order.
  const std::string out = run_ws_script(
      server, token,
      "def project(*files):\n"
      "    clips = [{'id': 'c%d' % i, 'type': 'video', 'file': f, 'startTime': 2 * i, 'duration': 2}\n"
      "             for i, f in enumerate(files)]\n"
      "    return json.dumps({'type': 'project', 'project': {'id': 'p', 'name': 'n',\n"
      "        'settings': {'width': 160, 'height': 120, 'fps': 30},\n"
      "        'timeline': {'tracks': [{'id': 'v1', 'type': 'video', 'clips': clips}]}}})\n"
      "async def answer(ws):\n"
      "    while True:\n"
      "        m = json.loads(await asyncio.wait_for(ws.recv(), 90))\n"
      "        if m['type'] in ('export-done', 'export-failed', 'error'):\n"
      "            print(json.dumps(m, sort_keys=True))\n"
      "            return\n"
      "async with connect(PLAYER, True) as ws:\n"
      "    while json.loads(await ws.recv())['type'] != 'hello': pass\n"
      "    await ws.send(project('a.mp4', 'IMG_0042.HEIC'))\n"
      "    await answer(ws)\n"
      "    await ws.send(project('a.mp4', 'a.mp4', 'take.ts', 'a.mp4'))\n"
      "    await answer(ws)\n"
      "    await ws.send(project('a.mp4', 'day 2/cut.mp4'))\n"
      "    await ws.send(json.dumps({'type': 'export', 'options': {'name': 'clip'}}))\n"
      "    await answer(ws)\n");
  // The comparison is exact: a staged name anywhere in a message would fail it. The name appears
  // twice, in the readable text and in the field of its own.
  EXPECT_EQ(out,
            R"({"code": "invalid_request", "error": "Unsupported media format: IMG_0042.HEIC", "file": "IMG_0042.HEIC", "type": "error"})"
            "\n"
            R"({"code": "invalid_request", "error": "Unsupported media format: take.ts", "file": "take.ts", "type": "error"})"
            "\n"
            R"({"error": "Native export failed or was cancelled: day 2/cut.mp4", "file": "day 2/cut.mp4", "type": "export-failed"})"
            "\n");
  // The failure came after the first clip, yet no partial result may turn up in the page's folder.
  EXPECT_FALSE(std::filesystem::exists(folder / "clip.mp4"));

  // A render job of the same project, once the page's session is over.
  while (server.core().player().running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The body is the bare project, without the message envelope used on the socket. The HTTP calls
  // block, so they run in a thread and leave the event loop free. The status is polled every 50 ms
  // until it is no longer 'rendering', whether the job succeeded or not.
  const std::string job = run_ws_script(
      server, token,
      "import urllib.request\n"
      "def call(method, path, body=None):\n"
      "    request = urllib.request.Request('http://127.0.0.1:" + std::to_string(server.api_port()) +
          "' + path, method=method, data=body,\n"
          "        headers={'Origin': '" + std::string(kOrigin) + "', 'x-tarnwick-token': TOKEN,\n"
          "                 'Content-Type': 'application/json'})\n"
          "    return json.loads(urllib.request.urlopen(request).read())\n"
          "clips = [{'id': 'c0', 'file': 'a.mp4', 'startTime': 0, 'duration': 2},\n"
          "         {'id': 'c1', 'file': 'day 2/cut.mp4', 'startTime': 2, 'duration': 2}]\n"
          "body = {'id': 'p', 'name': 'job', 'settings': {'width': 160, 'height': 120, 'fps': 30},\n"
          "        'timeline': {'tracks': [{'id': 'v1', 'type': 'video', 'clips': clips}]}}\n"
          "started = await asyncio.to_thread(call, 'POST', '/render', json.dumps(body).encode())\n"
          "while True:\n"
          "    state = await asyncio.to_thread(call, 'GET', '/render/' + started['jobId'])\n"
          "    if state['status'] != 'rendering': break\n"
          "    await asyncio.sleep(0.05)\n"
          "print(state['status'], state['error'])\n");
  // Status and error text, joined by the space that print puts between them. The render job has
  // wording of its own but ends in the same page-side name as the export did.
  EXPECT_EQ(job, "error Native render failed; check sources and write permission: day 2/cut.mp4\n");
}

}  // namespace
}  // namespace quillmoor::http::testing
