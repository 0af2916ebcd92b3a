/*
 * Checks audio extraction at three depths. One test runs the real ffmpeg on a generated tone and
 * measures the bytes returned, a second puts in a fake ffmpeg that only records its arguments, and
 * the last feeds text straight to the waveform peak parser.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/media_tools_fixture.h"
#include "quillmoor/media/analysis.h"

namespace quillmoor::test {
namespace {

using Form = MediaTools::AudioForm;

TEST_F(MediaToolsTest, AudioFormsOfAGeneratedTone) {
  real_tools();
  generate("tone.wav", {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=3"});
  auto samples = run(runner->analysis_audio(*core, kDevA, hash, "tone.wav", 2, Form::synchronisation));
  ASSERT_TRUE(samples) << samples.error().diagnostic();
  // Two of the tone's three seconds, at 1000 samples a second and 4 bytes a float: 8000 bytes.
  EXPECT_EQ(samples->size(), 2000u * 4);
  float first_second_peak = 0;
  for (std::size_t i = 0; i < 1000; ++i) {
    float v;
    // Copied out because the sample bytes carry no promise of float alignment.
    std::memcpy(&v, samples->data() + i * 4, 4);
    first_second_peak = std::max(first_second_peak, std::abs(v));
  }
  EXPECT_GT(first_second_peak, 0.01f);

  auto wav = run(runner->analysis_audio(*core, kDevA, hash, "tone.wav", 0.5, Form::transcription));
  ASSERT_TRUE(wav) << wav.error().diagnostic();
  // Must stop the test here, since the unsigned size() - 44 below would wrap on a shorter result.
  ASSERT_GT(wav->size(), 44u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(wav->substr(8, 4), "WAVE");
  // Half a second at 16000 samples a second is 8000 samples of 2 bytes; the margin allows for a
  // header longer than 44 bytes.
  EXPECT_NEAR(static_cast<double>(wav->size() - 44), 8000.0 * 2, 200);
}

TEST_F(MediaToolsTest, AudioDurationLimitsAndArguments) {
  const auto args = home.path() / "args";
  // Each argument is followed by a space, hence the trailing space in the expected endings.
  fake_tool("ffmpeg", "printf '%s ' \"$@\" > '" + args.string() + "'");
  write_file(media / "a.mp3", "x");
  // Just outside the accepted range, whose two ends, 0.01 and 600, pass below.
  for (double bad : {0.009, 600.5, -1.0})
    EXPECT_EQ(run(runner->analysis_audio(*core, kDevA, hash, "a.mp3", bad, Form::synchronisation)).error(),
              Error::invalid("Number out of range"));
  EXPECT_EQ(run(runner->analysis_audio(*core, kDevA, hash, "a.mp3", std::nan(""), Form::synchronisation)).error(),
            Error::invalid("Expected a number"));
  ASSERT_TRUE(run(runner->analysis_audio(*core, kDevA, hash, "a.mp3", 600, Form::synchronisation)));
  EXPECT_TRUE(read_file(args).ends_with("-i input -t 600 -vn -ac 1 -ar 1000 -f f32le pipe:1 "));
  ASSERT_TRUE(run(runner->analysis_audio(*core, kDevA, hash, "a.mp3", 0.01, Form::transcription)));
  EXPECT_TRUE(read_file(args).ends_with("-i input -t 0.01 -vn -ac 1 -ar 16000 -c:a pcm_s16le -f wav pipe:1 "));
}

TEST(WaveformPeaksOutput, RunsOfThreeAndBadText) {
  std::string out;
  for (int i = 0; i < 2500; ++i) out += "lavfi.astats.Overall.Peak_level=" + std::string(i % 3 == 0 ? "0" : "-inf") + "\n";
  auto peaks = analysis::waveform_peaks(out);
  ASSERT_TRUE(peaks);
  ASSERT_EQ(peaks->size(), 834u);
  for (double p : *peaks) EXPECT_EQ(p, 1.0);
  EXPECT_EQ(analysis::waveform_peaks("frame:1\n").value(), std::vector<double>{});
  // Silence becomes 0.0, and a last line without a newline still counts.
  EXPECT_EQ(analysis::waveform_peaks("lavfi.astats.Overall.Peak_level=-inf").value(), std::vector<double>{0.0});
  EXPECT_EQ(analysis::waveform_peaks("\xff\xfe").error(), Error::invalid("Invalid waveform output"));
}

}  // namespace
}  // namespace quillmoor::test
