/*
 * Checks the parts around a media tool run without starting a tool: choosing a demuxer from a
 * name, building arguments, reading peak levels, adding up temporary bytes, and making and
 * clearing work folders. The first three turn plain values into plain values; the rest work on
 * disk, each in a directory from fresh_dir. A work folder normally goes with the object that owns
 * it. When the owner is killed instead, remove_stale_work_folders clears it later, and must tell
 * it from a folder that another process still holds.
 */
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quillmoor/media/analysis.h"
#include "quillmoor/media/ffmpeg.h"
#include "quillmoor/fs/work_folder.h"

namespace quillmoor {
namespace {
namespace fsys = std::filesystem;

// The process id and test name keep parallel runs apart, so this works only inside a running test.
// Anything left under the same name is cleared first.
fsys::path fresh_dir() {
  auto dir = fsys::temp_directory_path() /
             ("qm-media-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  return dir;
}

void write_file(const fsys::path& p, std::size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(bytes, 'x');
}

// Only the last extension of the last path component counts, in either case: a.b.wav is wav, while
// .mp4 and dir.mp4/file have none.
TEST(InputFormat, ExtensionTable) {
  struct Case {
    const char* name;
    const char* demuxer;  // nullptr: refused
  } cases[] = {
      {"clip.MP4", "mov"},       {"a/b/c.mkv", "matroska"},   {"x.webm", "matroska"}, {"s.Opus", "ogg"},
      {"p.jpeg", "jpeg_pipe"},   {"p.TIF", "tiff_pipe"},       {"v.m4a", "mov"},       {"a.b.wav", "wav"},
      {"sound.aiff", nullptr},   {"noextension", nullptr},     {".mp4", nullptr},      {"dir.mp4/file", nullptr},
      {"pic.heic", nullptr},     {"bad.\xff\xfe", nullptr},
  };
  for (const auto& c : cases) {
    auto r = input_format(c.name);
    if (c.demuxer) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, c.demuxer) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), Error::invalid("Unsupported media format")) << c.name;
    }
  }
}

// The operation follows the input, so ffmpeg applies its options to the output and they cannot
// alter how the input is opened. The two -enable_drefs and -use_absolute_path switches belong to
// the mov demuxer, so the matroska list lacks them.
TEST(ToolArguments, FixedHeadThenOperation) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tool_arguments(Tool::ffprobe, "mov", {"-show_streams", "-show_format", "-of", "json"}),
            (V{"-hide_banner", "-loglevel", "error", "-max_alloc", "268435456", "-protocol_whitelist", "file,pipe",
               "-format_whitelist", "mov", "-f", "mov", "-enable_drefs", "0", "-use_absolute_path", "0", "-i",
               "input", "-show_streams", "-show_format", "-of", "json"}));
  EXPECT_EQ(tool_arguments(Tool::ffmpeg, "matroska", {"-t", "1"}),
            (V{"-hide_banner", "-loglevel", "error", "-max_alloc", "268435456", "-nostdin", "-threads", "2",
               "-filter_threads", "1", "-protocol_whitelist", "file,pipe", "-format_whitelist", "matroska", "-f",
               "matroska", "-i", "input", "-t", "1"}));
}

TEST(DecimalArgument, ShortestRoundTripWithoutExponent) {
  EXPECT_EQ(decimal_argument(600), "600");
  EXPECT_EQ(decimal_argument(12.5), "12.5");
  EXPECT_EQ(decimal_argument(0.01), "0.01");
  EXPECT_EQ(decimal_argument(1e-7), "0.0000001");
  EXPECT_EQ(decimal_argument(1e21), "1000000000000000000000");
  // The sum is not the double nearest 0.3, so all 17 digits are needed to read the same value
  // back.
  EXPECT_EQ(decimal_argument(0.1 + 0.2), "0.30000000000000004");
}

// The default level is half of full scale, as 10^(-6.0206 / 20) is about 0.5.
std::string peak_lines(int n, const char* level = "-6.0206") {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string("lavfi.astats.Overall.Peak_level=") + level + "\n";
  return out;
}

// At most 1000 values come back. The chunk is the line count over 1000, rounded up, and a short
// last chunk still gives a value: 1001 lines in twos make 501, 2500 in threes make 834.
TEST(WaveformPeaks, CountsAndChunking) {
  struct Case {
    int lines;
    std::size_t values;
  } cases[] = {{0, 0}, {999, 999}, {1000, 1000}, {1001, 501}, {2500, 834}};
  for (const auto& c : cases) {
    auto r = analysis::waveform_peaks(peak_lines(c.lines));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), c.values) << c.lines;
  }
}

TEST(WaveformPeaks, LevelsAndLines) {
  auto r = analysis::waveform_peaks(
      "frame:0\n"
      "lavfi.astats.Overall.Peak_level=0\r\n"
      "lavfi.astats.Overall.Peak_level=-6.0206\n"
      "lavfi.astats.Overall.Peak_level=-inf\n"
      "lavfi.astats.Overall.Peak_level=3\n"
      "lavfi.astats.Overall.Peak_level=loud\n"
      "  lavfi.astats.Overall.Peak_level=0\n"
      "lavfi.astats.Overall.Peak_level=-20");
  ASSERT_TRUE(r.has_value());
  // Eight lines give six values: the frame line and the indented one are skipped, while the
  // unreadable level still takes its place, as 0. Levels above 0 dB are held at 1.0, and the last
  // line needs no newline.
  ASSERT_EQ(r->size(), 6u);
  EXPECT_DOUBLE_EQ((*r)[0], 1.0);
  EXPECT_NEAR((*r)[1], 0.5, 1e-4);
  EXPECT_EQ((*r)[2], 0.0);
  EXPECT_EQ((*r)[3], 1.0);
  EXPECT_EQ((*r)[4], 0.0);
  EXPECT_NEAR((*r)[5], 0.1, 1e-12);
  // Chunks keep their largest value.
  auto chunked = analysis::waveform_peaks(peak_lines(2, "-40") + peak_lines(1, "0") + peak_lines(1000, "-40"));
  ASSERT_TRUE(chunked.has_value());
  EXPECT_EQ((*chunked)[1], 1.0);
  // These two bytes are not valid UTF-8, which refuses the whole output.
  EXPECT_EQ(analysis::waveform_peaks("\xc3\x28").error(), Error::invalid("Invalid waveform output"));
}

TEST(ExistingTempBytes, CountsOwnLengthsToFourLevels) {
  auto dir = fresh_dir();
  EXPECT_EQ(existing_temp_bytes(dir).value(), 0u);
  write_file(dir / ".hidden", 10);
  fsys::create_directories(dir / "a/b/c/d");
  write_file(dir / "a/b/c/d/deep", 5);
  write_file(dir / "big", 1000);
  fsys::create_symlink(dir / "big", dir / "link");
  // A link counts the length of the path it holds, not the 1000 bytes it points to; that length
  // varies with the temporary directory.
  const auto link_length = fsys::read_symlink(dir / "link").string().size();
  EXPECT_EQ(existing_temp_bytes(dir).value(), 1015u + link_length);
  // A fifth level fails the whole count, even when empty, rather than giving a total that leaves
  // something out.
  fsys::create_directories(dir / "a/b/c/d/e");
  EXPECT_EQ(existing_temp_bytes(dir).error(), Error::storage());
  EXPECT_EQ(existing_temp_bytes(dir / "missing").error(), Error::storage());
  fsys::remove_all(dir);
}

TEST(WorkFolder, RemovedWhenDroppedAndNamedPrivately) {
  auto dir = fresh_dir();
  fsys::path inside;
  {
    auto folder = WorkFolder::create(dir);
    ASSERT_TRUE(folder.has_value());
    inside = folder->path();
    EXPECT_EQ(inside.parent_path(), dir);
    // The folder is locked on itself: nothing lies beside it.
    EXPECT_EQ(std::distance(fsys::directory_iterator(dir), fsys::directory_iterator()), 1);
    // Four characters of prefix and six more; the next test relies on this length when it reads a
    // name from a pipe.
    EXPECT_EQ(inside.filename().string().size(), 10u);
    EXPECT_TRUE(inside.filename().string().starts_with(".tmp"));
    write_file(inside / "input", 3);
  }
  EXPECT_FALSE(fsys::exists(inside));
  EXPECT_TRUE(fsys::is_empty(dir));
  fsys::remove_all(dir);
}

TEST(WorkFolder, StaleLeftoversGoButLiveFoldersOfAnotherProcessStay) {
  auto dir = fresh_dir();
  // A leftover whose owner died, with the lock file that earlier versions kept beside it.
  fsys::create_directory(dir / ".tmpDEAD01");
  write_file(dir / ".tmpDEAD01/input", 100);
  write_file(dir / ".tmpDEAD01.lock", 0);
  // A leftover and nothing else.
  fsys::create_directory(dir / ".tmpDEAD02");
  // Something that is not ours is never touched.
  fsys::create_directory(dir / "keep-me");
  write_file(dir / "keep-me.lock", 0);

  // Another process holds a live work folder.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // A second process gives the folder an owner that can be killed without running its destructor.
  const pid_t other = fork();
  if (other == 0) {
    auto live = WorkFolder::create(dir);
    std::string name = live ? live->path().filename().string() : "";
    (void)!write(ready[1], name.data(), name.size());
    close(ready[1]);
    pause();
    _exit(0);
  }
  // With the parent's write end closed, a child that fails yields end of file here instead of a
  // read that never returns.
  close(ready[1]);
  // Ten bytes are read into sixteen zeroed ones, so the name stays terminated when used as a path.
  char name[16] = {};
  ASSERT_EQ(read(ready[0], name, 10), 10);
  close(ready[0]);

  remove_stale_work_folders(dir);
  EXPECT_FALSE(fsys::exists(dir / ".tmpDEAD01"));
  EXPECT_FALSE(fsys::exists(dir / ".tmpDEAD01.lock"));
  EXPECT_FALSE(fsys::exists(dir / ".tmpDEAD02"));
  EXPECT_TRUE(fsys::exists(dir / "keep-me"));
  EXPECT_TRUE(fsys::exists(dir / "keep-me.lock"));
  EXPECT_TRUE(fsys::exists(dir / name)) << "a live folder of another instance was removed";
  // The live folder, keep-me and keep-me.lock.
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir), fsys::directory_iterator()), 3);

  kill(other, SIGKILL);
  // The lock is released when the process ends, so the second sweep must wait for that or it could
  // still find the folder in use.
  waitpid(other, nullptr, 0);
  // Its owner is gone now, so the folder is a leftover.
  remove_stale_work_folders(dir);
  EXPECT_FALSE(fsys::exists(dir / name));
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir), fsys::directory_iterator()), 2);
  fsys::remove_all(dir);
}

}  // namespace
}  // namespace quillmoor
