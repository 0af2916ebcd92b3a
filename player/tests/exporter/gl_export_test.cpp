#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "decode/decoder.h"
#include "exporter/gl_stage.h"
#include "exporter/run.h"
#include "slot.h"
#include "support/ffmpeg_fixture.h"

namespace player::exporter {
namespace {

using namespace std::chrono_literals;
using quillmoor::testing::run_command;
namespace model = strandel::model;

// The program's own runner: a headless GPU context and compositor, the
// muxer, the real decoders. Frame 30 of the file is compared with the layer
// at 1.0 s composed by the stage on its own, apart from the export loop, in
// BT.709 limited-range luma: a wrong stride, plane order, matrix or range
// falls far below.
TEST(GlExport, TheEncodedPictureMatchesTheComposedLayer) {
  ::setenv("STRANDEL_SOFTWARE", "1", 1);
  test::MediaRoot root;
  quillmoor::test::TempDir out;
  ASSERT_EQ(root.make(1, "mp4", "-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264 -pix_fmt yuv420p"), "");
  Job job;
  job.project.settings = {320, 240, 30};
  model::Track track;
  track.id = "t1";
  model::Clip clip;
  clip.id = "c1";
  clip.type = "video";
  clip.file = root.name(1, "mp4");
  clip.duration = 2;
  track.clips.push_back(clip);
  job.project.timeline.tracks.push_back(track);
  job.options.crf = 23;
  job.options.mute_audio = true;
  job.options.output = out.path() / "output.mp4";
  std::uint64_t last = 0;
  auto done = default_runner()(job, [&](Progress p) { last = p.done; });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(last, 60u);

  // The reference: the decoded frame at 1.0 s through the stage alone.
  auto stage = GlStage::create(320, 240, true);
  ASSERT_TRUE(stage) << stage.error();
  auto decoder = decode::Decoder::open(root.path(1, "mp4"));
  decoder.seek_dir(false, false, 1.0);
  std::optional<decode::Frame> frame;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::uint64_t skipped = 0;
  while (!frame && std::chrono::steady_clock::now() < deadline) {
    frame = decoder.take_frame(true, skipped, 1.0);
    if (!frame) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(frame);
  const auto layers = strandel::timeline::layers_at(job.project, 1.0);
  ASSERT_EQ(layers.size(), 1u);
  const std::string key = slot_key(layers[0].clip_id, layers[0].file);
  (*stage)->upload(key, *frame);
  std::vector<std::uint8_t> rgba;
  ASSERT_TRUE((*stage)->render(job.project, layers, {key}, 1.0, rgba));
  {
    std::ofstream raw(out.path() / "reference.rgba", std::ios::binary);
    raw.write(reinterpret_cast<const char*>(rgba.data()), static_cast<std::streamsize>(rgba.size()));
  }
  ASSERT_EQ(test::ffmpeg("-f rawvideo -pix_fmt rgba -s 320x240 -i '" + (out.path() / "reference.rgba").string() + "'",
                         out.path() / "reference.png"),
            "");

  const auto compared = run_command(
      "ffmpeg -nostdin -hide_banner -i '" + job.options.output.string() + "' -i '" +
      (out.path() / "reference.png").string() +
      "' -filter_complex \"[0:v]select=eq(n\\,30)[a];[1:v]scale=out_color_matrix=bt709:out_range=tv,format=yuv420p[b];[a][b]psnr\" -frames:v 1 -f "
      "null - 2>&1");
  ASSERT_EQ(compared.exit_code, 0) << compared.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(compared.out, m, std::regex("PSNR y:([0-9.]+|inf)"))) << compared.out;
  const double psnr = m[1] == "inf" ? 100 : std::stod(m[1]);
  EXPECT_GE(psnr, 35.0) << compared.out;
}

}  // namespace
}  // namespace player::exporter
