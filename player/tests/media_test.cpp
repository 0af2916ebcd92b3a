/*
 * Tests how a media name becomes an open input: `Resolver` turns a staged name into a path,
 * `allowed` judges a path, and `safe_input::open` opens it with a demuxer tied to the extension.
 * The root comes from an environment variable that the fixture points at a fresh folder before
 * each test. Real clips are made once per suite and copied in under the names a test needs, so
 * name, extension and content can be varied separately.
 */
#include <gtest/gtest.h>

#include <cstdlib>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "media/resolver.h"
#include "media/safe_input.h"
#include "support/run_command.h"
#include "support/test_support.h"

namespace player::media {
namespace {

namespace fs = std::filesystem;
using quillmoor::test::write_file;

// 64 hex digits, the length a staged name needs before its dot.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The count includes the descriptor that the directory iteration itself holds. That is the same in
// each call, so only differences between two counts mean anything.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A media root with a short real video in it, made once by ffmpeg.
class MediaRoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    video_ = new quillmoor::test::TempDir;
    for (const auto& [name, format] : {std::pair{"clip.mp4", "mp4"}, std::pair{"clip.mkv", "matroska"}}) {
      // The same picture in two containers, so a test can put Matroska content under an mp4 name.
      // Error output is merged into `result.out` to show why ffmpeg failed.
      const auto result = quillmoor::testing::run_command(
          std::string("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=5 -t 0.4 -c:v mpeg4 -f ") + format +
          " '" + (video_->path() / name).string() + "' 2>&1");
      ASSERT_EQ(result.exit_code, 0) << result.out;
    }
  }
  static void TearDownTestSuite() { delete video_; }
  // Runs before each test, which also undoes the changes some tests make to the variable.
  void SetUp() override { ::setenv("QUILLMOOR_MEDIA_ROOT", root_.path().c_str(), 1); }
  // `copy_file` throws when the target exists, so a name can be staged once per test.
  void stage(const std::string& name, const std::string& source = "clip.mp4") {
    fs::copy_file(video_->path() / source, root_.path() / name);
  }
  Resolver resolver() {
    auto r = Resolver::create();
    EXPECT_TRUE(r);
    return r ? std::move(*r) : std::move(*Resolver::create());
  }

  // Shared by all tests of the suite; they copy from it and never change it.
  static inline quillmoor::test::TempDir* video_ = nullptr;
  quillmoor::test::TempDir root_;
  quillmoor::test::TempDir outside_;
};

TEST_F(MediaRoot, StagedNamesAndWhatTheyResolveTo) {
  // Six capitals replace six digits, which keeps the length at 64.
  const std::string upper = "ABCDEF" + kHex.substr(6) + ".mp4";
  stage(upper);
  const auto resolved = resolver().resolve(upper);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, root_.path() / upper);
  EXPECT_TRUE(safe_input::open(*resolved)) << "upper-case digits open";

  // The dot is required but the extension after it may be empty.
  write_file(root_.path() / (kHex + "."), "x");
  EXPECT_TRUE(resolver().resolve(kHex + "."));
  fs::create_directory(root_.path() / (kHex + ".dir"));
  write_file(outside_.path() / "secret.mp4", "x");
  fs::create_symlink(outside_.path() / "secret.mp4", root_.path() / (kHex + ".out"));
  fs::create_symlink(root_.path() / upper, root_.path() / (kHex + ".in"));
  // A link within the root resolves to its target, not to its own name; the `.out` link below is
  // refused because its target lies elsewhere.
  EXPECT_EQ(resolver().resolve(kHex + ".in"), root_.path() / upper);

  // In turn: 63 and 65 digits, a folder in front, a sign in the extension, a second dot, a
  // well-formed name without a file, a directory, a link leading out, a short name, a parent path
  // and an empty name.
  for (const std::string& name : {kHex.substr(1) + ".mp4", kHex + "0.mp4", "a/" + kHex + ".mp4", kHex + ".m-4",
                                  kHex + ".mp.4", kHex + ".wav", kHex + ".dir", kHex + ".out", std::string("x.mp4"),
                                  "../" + kHex + ".mp4", std::string()}) {
    EXPECT_FALSE(resolver().resolve(name)) << name;
  }
}

TEST_F(MediaRoot, TheRootMustExist) {
  ::setenv("QUILLMOOR_MEDIA_ROOT", (root_.path() / "gone").c_str(), 1);
  auto missing = Resolver::create();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Parent media root");
  ::unsetenv("QUILLMOOR_MEDIA_ROOT");
  // An unset variable is refused too; no default folder takes its place.
  EXPECT_FALSE(Resolver::create());
}

TEST_F(MediaRoot, AllowedOnlyForCanonicalPathsDirectlyInTheRoot) {
  stage(kHex + ".mp4");
  fs::create_directory(root_.path() / "sub");
  stage("sub/" + kHex + ".mp4");
  EXPECT_TRUE(allowed(root_.path() / (kHex + ".mp4")));
  EXPECT_FALSE(allowed(root_.path() / "sub" / (kHex + ".mp4")));
  // This leads to the permitted file, yet is refused because the path isn't in canonical form.
  EXPECT_FALSE(allowed(root_.path() / "sub" / ".." / (kHex + ".mp4")));
  EXPECT_FALSE(allowed(fs::path(kHex + ".mp4")));
  ::unsetenv("QUILLMOOR_MEDIA_ROOT");
  // With no root set nothing is allowed, not even the path accepted above.
  EXPECT_FALSE(allowed(root_.path() / (kHex + ".mp4")));
}

TEST_F(MediaRoot, OpeningRefusesWhatTheTableDoesNotForceAndLeavesNothingOpen) {
  stage(kHex + ".mp4");
  // These hold the same valid mp4 content, so a refusal can only come from the extension.
  for (const char* ext : {"MP4", "heic", ""}) stage(kHex + "." + ext);
  stage(std::string("b") + kHex.substr(1) + ".mp4", "clip.mkv");
  stage(std::string("c") + kHex.substr(1) + ".mkv", "clip.mkv");
  // Taken after staging and before the first open, so the comparison at the end covers successful
  // and failed opens alike.
  const auto before = open_descriptors();
  {
    auto input = safe_input::open(root_.path() / (kHex + ".mp4"));
    ASSERT_TRUE(input) << safe_input::error_text(input.error());
    EXPECT_STREQ((*input)->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_TRUE(safe_input::open(root_.path() / ("c" + kHex.substr(1) + ".mkv")));
  }
  for (const std::string ext : {"MP4", "heic", ""}) {
    const auto path = root_.path() / (kHex + "." + ext);
    // Resolving accepts these names and only opening refuses them. Extensions are case-sensitive
    // here, although the hex digits before them are not.
    EXPECT_TRUE(resolver().resolve(path.filename().string())) << ext;
    auto refused = safe_input::open(path);
    ASSERT_FALSE(refused) << ext;
    EXPECT_EQ(refused.error(), AVERROR_INVALIDDATA) << ext;
    EXPECT_EQ(safe_input::error_text(refused.error()), "Invalid data found when processing input");
  }
  // Matroska named .mp4 meets the forced mov demuxer and fails.
  EXPECT_FALSE(safe_input::open(root_.path() / ("b" + kHex.substr(1) + ".mp4")));
  EXPECT_FALSE(safe_input::open(outside_.path() / (kHex + ".mp4")));
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace player::media
