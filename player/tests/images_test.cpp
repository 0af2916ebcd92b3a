#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "comps/comps.h"
#include "images/images.h"
#include "media/resolver.h"
#include "support/run_command.h"
#include "support/test_support.h"

namespace player::images {
namespace {

namespace fs = std::filesystem;

std::string hex(char c) { return std::string(64, c); }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::uint32_t crc32(const std::string& data, std::size_t from, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = from; i < from + n; ++i) {
    c ^= std::uint8_t(data[i]);
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}
void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}

// The PNG with its header declaring another size (a valid header checksum).
std::string with_size(std::string png, std::uint32_t w, std::uint32_t h) {
  put_be32(png, 16, w);
  put_be32(png, 20, h);
  put_be32(png, 29, crc32(png, 12, 17));
  return png;
}

// The PNG with the checksum of its first IDAT chunk broken.
std::string broken_idat(std::string png) {
  for (std::size_t i = 8; i + 8 <= png.size();) {
    const std::uint32_t n = std::uint8_t(png[i]) << 24 | std::uint8_t(png[i + 1]) << 16 | std::uint8_t(png[i + 2]) << 8 |
                            std::uint8_t(png[i + 3]);
    if (png.compare(i + 4, 4, "IDAT") == 0) {
      png[i + 8 + n] ^= 0x5A;
      return png;
    }
    i += 12 + n;
  }
  ADD_FAILURE() << "no IDAT";
  return png;
}

// The JPEG with an EXIF segment declaring `orientation` right after its start.
std::string with_orientation(const std::string& jpeg, std::uint16_t orientation) {
  std::string tiff = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4) + std::string("\x01\0", 2) +
                     std::string("\x12\x01\x03\0\x01\0\0\0", 8) + char(orientation) + std::string("\0\0\0", 3) +
                     std::string("\0\0\0\0", 4);
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  const std::size_t length = payload.size() + 2;
  std::string app1 = std::string("\xFF\xE1") + char(length >> 8) + char(length & 0xFF) + payload;
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

struct Peak {
  int exit_code = -1;
  long peak_kb = -1;
  std::string out;
};

// Runs the decode probe alone; it reports its own peak resident memory.
Peak probe(const std::string& what, const fs::path& path) {
  const auto r = quillmoor::testing::run_command(std::string(PLAYER_DECODE_PROBE) + " " + what + " '" + path.string() +
                                                 "' 2>/dev/null");
  Peak p{r.exit_code, -1, r.out};
  if (const auto at = r.out.rfind("peak "); at != std::string::npos) p.peak_kb = std::stol(r.out.substr(at + 5));
  return p;
}

class Stills : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { made_ = new quillmoor::test::TempDir; }
  static void TearDownTestSuite() { delete made_; }
  void SetUp() override { ::setenv("QUILLMOOR_MEDIA_ROOT", root_.path().c_str(), 1); }

  // A picture made once by ffmpeg from a lavfi graph.
  static std::string made(const std::string& name, const std::string& graph, const std::string& extra = "") {
    const auto path = made_->path() / name;
    if (!fs::exists(path)) {
      const auto r = quillmoor::testing::run_command("ffmpeg -nostdin -v error -f lavfi -i '" + graph +
                                                     "' -frames:v 1 " + extra + " '" + path.string() + "' 2>&1");
      EXPECT_EQ(r.exit_code, 0) << r.out;
    }
    return read(path);
  }
  fs::path stage(const std::string& name, const std::string& bytes) {
    write(root_.path() / name, bytes);
    return fs::canonical(root_.path() / name);
  }

  static inline quillmoor::test::TempDir* made_ = nullptr;
  quillmoor::test::TempDir root_;
};

TEST_F(Stills, OrientationFitAndLayouts) {
  // Rotated 90° clockwise: the blue bottom band ends up on the left.
  const auto jpeg = made("phone.jpg", "color=c=red:s=4032x3024,drawbox=x=0:y=2268:w=4032:h=756:c=blue:t=fill");
  auto turned = load(stage(hex('1') + ".jpg", with_orientation(jpeg, 6)));
  ASSERT_TRUE(turned) << turned.error();
  EXPECT_EQ(turned->width, 3024u);
  EXPECT_EQ(turned->height, 4032u);
  auto px = [&](const Rgba& p, std::uint32_t x, std::uint32_t y) { return &p.pixels[(std::size_t(y) * p.width + x) * 4]; };
  EXPECT_GT(px(*turned, 100, 2000)[2], 200);
  EXPECT_GT(px(*turned, 2900, 2000)[0], 200);

  auto wide = load(stage(hex('2') + ".png", made("wide.png", "color=c=green:s=10000x5000")));
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->width, 8192u);
  EXPECT_EQ(wide->height, 4096u);
  auto square = load(stage(hex('3') + ".png", made("square.png", "color=c=green:s=8192x8192")));
  ASSERT_TRUE(square) << square.error();
  EXPECT_EQ(square->width, 8192u);
  EXPECT_EQ(square->height, 8192u);
  EXPECT_EQ(square->pixels.size(), 8192u * 8192 * 4);

  // Grey with alpha comes out as RGBA with equal colour channels.
  auto grey = load(stage(hex('4') + ".png", made("ya8.png", "color=c=0x80808040:s=16x16,format=rgba", "-pix_fmt ya8")));
  ASSERT_TRUE(grey) << grey.error();
  for (std::size_t i = 0; i < grey->pixels.size(); i += 4) {
    ASSERT_EQ(grey->pixels[i], grey->pixels[i + 1]);
    ASSERT_EQ(grey->pixels[i], grey->pixels[i + 2]);
  }
}

TEST_F(Stills, TheFfmpegRoadAndItsErrors) {
  auto heic = load(stage(hex('5') + ".heic", "not a picture at all"));
  ASSERT_FALSE(heic);
  EXPECT_EQ(heic.error(), "Unsupported image format; ffmpeg: Invalid data found when processing input");

  // A PNG the image decoder rejects still loads through FFmpeg.
  const auto small = made("small.png", "testsrc=s=64x48");
  auto damaged = load(stage(hex('6') + ".png", broken_idat(small)));
  ASSERT_TRUE(damaged) << damaged.error();
  EXPECT_EQ(damaged->width, 64u);

  // FFmpeg decodes at most 33,554,432 pixels.
  auto most = load(stage(hex('7') + ".png", broken_idat(made("most.png", "color=c=blue:s=8192x4096"))));
  ASSERT_TRUE(most) << most.error();
  EXPECT_EQ(most->width, 8192u);
  auto over = load(stage(hex('8') + ".png", broken_idat(made("over.png", "color=c=blue:s=64x64,scale=8192:4097"))));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("; ffmpeg: "), std::string::npos) << over.error();
}

// A small file declaring a huge picture is refused before the pixels exist.
TEST_F(Stills, HugeDeclaredSizesCostNoMemory) {
  const auto small = made("small.png", "testsrc=s=64x48");
  const auto claim = stage(hex('9') + ".png", with_size(small, 12000, 12000));
  auto refused = load(claim);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("; ffmpeg: "), std::string::npos) << refused.error();
  const auto still = probe("image", claim);
  EXPECT_EQ(still.exit_code, 3) << still.out;
  EXPECT_GT(still.peak_kb, 0);
  EXPECT_LT(still.peak_kb, 150 * 1024);

  // 16384 × 16384 RGBA would decode to 1 GiB.
  const auto rgba = made("rgba.png", "color=c=red@0.5:s=32x32,format=rgba");
  const auto frame = stage(hex('a') + ".png", with_size(rgba, 16384, 16384));
  const auto comp = probe("png", frame);
  EXPECT_EQ(comp.exit_code, 3) << comp.out;
  EXPECT_GT(comp.peak_kb, 0);
  EXPECT_LT(comp.peak_kb, 100 * 1024);
  const auto bytes = read(frame);
  auto decoded = comps::decode_png({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().find("exceeds the decode limit"), std::string::npos) << decoded.error();
}

TEST_F(Stills, TheCacheLoadsEachPathOnce) {
  Images images;
  EXPECT_FALSE(images.pending());
  const auto path = stage(hex('b') + ".png", made("small.png", "testsrc=s=64x48"));
  const auto bad = stage(hex('c') + ".png", "broken");
  EXPECT_FALSE(images.get(path));  // two layers of one file in one frame
  EXPECT_FALSE(images.get(path));
  EXPECT_FALSE(images.get(bad));
  while (images.pending()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto a = images.get(path);
  const auto b = images.get(path);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->width, 64u);
  EXPECT_FALSE(images.get(bad));
  EXPECT_FALSE(images.pending());
}

}  // namespace
}  // namespace player::images
