#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "comps/comps.h"
#include "images/images.h"
#include "log.h"
#include "media/resolver.h"
#include "support/run_command.h"
#include "support/sanitizer.h"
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
  const auto jpeg = made("phone.jpg", "color=c=red:s=400x300,drawbox=x=0:y=225:w=400:h=75:c=blue:t=fill");
  auto turned = load(stage(hex('1') + ".jpg", with_orientation(jpeg, 6)));
  ASSERT_TRUE(turned) << turned.error();
  EXPECT_EQ(turned->width, 300u);
  EXPECT_EQ(turned->height, 400u);
  auto px = [&](const Rgba& p, std::uint32_t x, std::uint32_t y) { return &p.pixels[(std::size_t(y) * p.width + x) * 4]; };
  EXPECT_GT(px(*turned, 10, 200)[2], 200);
  EXPECT_GT(px(*turned, 290, 200)[0], 200);

  // Fitted within the largest texture side, keeping the shape; a picture of
  // exactly that side is kept as it is. (Made as RGB: ffmpeg would round
  // an odd side of a plain colour in its own format.)
  const struct {
    const char* name;
    const char* size;
    std::uint32_t width, height;
  } fits[] = {{"wide.png", "16384x64", 8192, 32}, {"one-over.png", "8193x2", 8192, 2}, {"side.png", "8192x2", 8192, 2},
              {"tall.png", "2x8193", 2, 8192}};
  char n = '2';
  for (const auto& f : fits) {
    SCOPED_TRACE(f.name);
    auto fitted = load(stage(hex(n++) + ".png", made(f.name, std::string("color=c=green:s=") + f.size + ",format=rgb24")));
    ASSERT_TRUE(fitted) << fitted.error();
    EXPECT_EQ(fitted->width, f.width);
    EXPECT_EQ(fitted->height, f.height);
    EXPECT_EQ(fitted->pixels.size(), std::size_t(f.width) * f.height * 4);
    EXPECT_GT(px(*fitted, f.width - 1, f.height - 1)[1], 100);
  }

  // Grey with alpha comes out as RGBA with equal colour channels.
  auto grey = load(stage(hex('7') + ".png", made("ya8.png", "color=c=0x80808040:s=16x16,format=rgba", "-pix_fmt ya8")));
  ASSERT_TRUE(grey) << grey.error();
  for (std::size_t i = 0; i < grey->pixels.size(); i += 4) {
    ASSERT_EQ(grey->pixels[i], grey->pixels[i + 1]);
    ASSERT_EQ(grey->pixels[i], grey->pixels[i + 2]);
  }
}

// Every format the image decoder reads, with the size its header declares.
// Staged under an extension FFmpeg has no demuxer for, so only the image
// decoder can load them.
TEST_F(Stills, TheSixFormatsOnTheImageRoad) {
  const std::string graph = "testsrc=s=70x30";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"p.png", ""}, {"j.jpg", ""}, {"t.tif", ""}, {"g.gif", ""}, {"b.bmp", ""},
      {"w.webp", "-c:v libwebp"}, {"wl.webp", "-c:v libwebp -lossless 1"},
      {"wa.webp", "-c:v libwebp -pix_fmt yuva420p"}};
  char n = '0';
  for (const auto& [name, extra] : files) {
    SCOPED_TRACE(name);
    const auto bytes = made(name, graph + (name == "wa.webp" ? ",format=yuva420p" : ""), extra);
    const auto size = declared_size({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_EQ(size, (std::pair<std::uint32_t, std::uint32_t>{70, 30}));
    auto picture = load(stage(std::string(63, 'e') + n++ + ".heic", bytes));
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 70u);
    EXPECT_EQ(picture->height, 30u);
    EXPECT_EQ(picture->pixels.size(), 70u * 30 * 4);
  }
}

// The JPEG header's segment rules, on headers made by hand: SOI, then the
// segments, each marker with its big-endian length.
TEST(JpegHeader, SegmentsAreWalkedToTheFirstFrame) {
  const std::string soi = "\xFF\xD8";
  const std::string sof0 = std::string("\xFF\xC0\x00\x0B\x08\x00\x1E\x00\x46\x01\x01\x11\x00", 13);  // 70 x 30
  const std::string app0 = std::string("\xFF\xE0\x00\x06JFIF", 8);
  const std::string com = std::string("\xFF\xFE\x00\x04hi", 6);
  const std::string dht = std::string("\xFF\xC4\x00\x03\x00", 5);  // a table in the frame markers' range
  const std::string sos = std::string("\xFF\xDA\x00\x02", 4);
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const Size seventy = std::pair<std::uint32_t, std::uint32_t>{70, 30};
  struct Case {
    const char* name;
    std::string bytes;
    Size size;
  };
  for (const auto& c : std::vector<Case>{
           {"after application and comment segments", soi + app0 + com + sof0, seventy},
           {"over fill bytes and a stand-alone marker", soi + "\xFF\xFF\xFF\xD0" + sof0, seventy},
           {"a table is not a frame", soi + dht + sof0, seventy},
           {"progressive", soi + "\xFF\xC2" + sof0.substr(2), seventy},
           {"the scan begins first", soi + sos + sof0, std::nullopt},
           {"a segment shorter than its length field", soi + std::string("\xFF\xFE\x00\x01", 4) + sof0, std::nullopt},
           {"a byte that is no marker", soi + std::string(1, '\0') + sof0, std::nullopt},
           {"a frame cut short", soi + sof0.substr(0, 7), std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(declared_size({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}), c.size);
  }
}

// The eight orientations, on a picture whose quarters are red, green (top),
// blue, white (bottom): the colours at the corners of what comes out.
TEST_F(Stills, EveryOrientationIsApplied) {
  const auto jpeg = made("quarters.jpg",
                         "color=c=red:s=64x32,drawbox=x=32:y=0:w=32:h=16:c=lime:t=fill,"
                         "drawbox=x=0:y=16:w=32:h=16:c=blue:t=fill,drawbox=x=32:y=16:w=32:h=16:c=white:t=fill");
  auto colour = [](const std::uint8_t* p) {
    const bool r = p[0] > 160, g = p[1] > 160, b = p[2] > 160;
    return r && g && b ? 'W' : r && !g && !b ? 'R' : g && !r && !b ? 'G' : b && !r && !g ? 'B' : '?';
  };
  // Top left, top right, bottom left, bottom right.
  const std::vector<std::string> corners = {"RGBW", "GRWB", "WBGR", "BWRG", "RBGW", "BRWG", "WGBR", "GWRB"};
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    auto picture = load(stage(hex('d') + ".jpg", with_orientation(jpeg, std::uint16_t(o))));
    ASSERT_TRUE(picture) << picture.error();
    const bool turned = o >= 5;
    EXPECT_EQ(picture->width, turned ? 32u : 64u);
    EXPECT_EQ(picture->height, turned ? 64u : 32u);
    const std::uint32_t w = picture->width, h = picture->height;
    std::string seen;
    for (const auto& [x, y] : {std::pair{4u, 4u}, std::pair{w - 5, 4u}, std::pair{4u, h - 5}, std::pair{w - 5, h - 5}})
      seen += colour(&picture->pixels[(std::size_t(y) * w + x) * 4]);
    EXPECT_EQ(seen, corners[o - 1]);
  }
  // The EXIF block is found behind a comment too.
  const std::string turned = with_orientation(jpeg, 6);
  const std::string commented = turned.substr(0, 2) + std::string("\xFF\xFE\x00\x05" "abc", 7) + turned.substr(2);
  auto picture = load(stage(hex('f') + ".jpg", commented));
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, 32u);
}

// A CMYK JPEG (as print work and stock photos come) with dark colours, so
// that its black channel is not empty: loaded opaque in the colours ffmpeg's
// decode gives it, and turned by its orientation like any JPEG.
TEST_F(Stills, ACmykJpegKeepsItsColoursAndIsOpaque) {
  const auto rgb = made_->path() / "dark.png";
  made("dark.png", "color=c=0x602010:s=64x32,drawbox=x=0:y=0:w=16:h=32:c=0x208040:t=fill");
  const auto cmyk = made_->path() / "cmyk.v";
  const auto jpeg = made_->path() / "cmyk.jpg";
  const auto made_cmyk = quillmoor::testing::run_command("vips colourspace '" + rgb.string() + "' '" + cmyk.string() +
                                                         "' cmyk && vips jpegsave '" + cmyk.string() + "' '" +
                                                         jpeg.string() + "' 2>&1");
  ASSERT_EQ(made_cmyk.exit_code, 0) << made_cmyk.out;
  // What ffmpeg's decode shows: the band at (4, 16), the rest at (50, 16).
  const auto shown = quillmoor::testing::run_command("ffmpeg -nostdin -v error -i '" + jpeg.string() +
                                                     "' -f rawvideo -pix_fmt rgba - 2>/dev/null");
  ASSERT_EQ(shown.out.size(), 64u * 32 * 4);
  const auto expect_at = [&](const Rgba& picture, std::uint32_t x, std::uint32_t y, std::size_t reference) {
    const std::uint8_t* p = &picture.pixels[(std::size_t(y) * picture.width + x) * 4];
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], std::uint8_t(shown.out[reference + c]), 3) << "channel " << c;
    EXPECT_EQ(p[3], 255) << "alpha";
  };
  const std::size_t band = (16 * 64 + 4) * 4, rest = (16 * 64 + 50) * 4;

  const std::string bytes = read(jpeg);
  auto picture = load(stage(hex('c') + ".jpg", bytes));
  ASSERT_TRUE(picture) << picture.error();
  ASSERT_EQ(picture->width, 64u);
  expect_at(*picture, 4, 16, band);
  expect_at(*picture, 50, 16, rest);

  // Orientation 6: the band along the left edge runs along the top.
  picture = load(stage(hex('b') + ".jpg", with_orientation(bytes, 6)));
  ASSERT_TRUE(picture) << picture.error();
  ASSERT_EQ(picture->width, 32u);
  ASSERT_EQ(picture->height, 64u);
  expect_at(*picture, 16, 4, band);
  expect_at(*picture, 16, 50, rest);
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
  if (!quillmoor::test::kAddressSanitizer) {
    EXPECT_LT(still.peak_kb, 150 * 1024);
  }

  // A GIF's first image is allocated at its own size, whatever its screen says.
  std::string gif = made("small.gif", "testsrc=s=64x48");
  std::size_t at = 13;
  if (std::uint8_t(gif[10]) & 0x80) at += 3u << ((std::uint8_t(gif[10]) & 7) + 1);
  while (gif[at] == 0x21) {
    at += 2;
    while (gif[at] != 0) at += 1 + std::uint8_t(gif[at]);
    ++at;
  }
  ASSERT_EQ(gif[at], 0x2C);
  for (std::size_t side : {at + 5, at + 7}) gif.replace(side, 2, "\xe0\x2e");  // 12000
  const auto wide = stage(hex('e') + ".gif", gif);
  EXPECT_EQ(declared_size({reinterpret_cast<const std::uint8_t*>(gif.data()), gif.size()}),
            (std::pair<std::uint32_t, std::uint32_t>{12000, 12000}));
  // Refused by the image decoder, it is left to FFmpeg, which keeps to the screen.
  const auto image = probe("image", wide);
  EXPECT_EQ(image.exit_code, 0) << image.out;
  EXPECT_EQ(image.out.rfind("64x48\n", 0), 0u) << image.out;
  EXPECT_GT(image.peak_kb, 0);
  if (!quillmoor::test::kAddressSanitizer) {
    EXPECT_LT(image.peak_kb, 150 * 1024);
  }

  // 16384 × 16384 RGBA would decode to 1 GiB.
  const auto rgba = made("rgba.png", "color=c=red@0.5:s=32x32,format=rgba");
  const auto frame = stage(hex('a') + ".png", with_size(rgba, 16384, 16384));
  const auto comp = probe("png", frame);
  EXPECT_EQ(comp.exit_code, 3) << comp.out;
  EXPECT_GT(comp.peak_kb, 0);
  if (!quillmoor::test::kAddressSanitizer) {
    EXPECT_LT(comp.peak_kb, 100 * 1024);
  }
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
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  sink->set_pattern("%v");
  log::main().sinks().push_back(sink);
  // Two layers of one file in one frame: the first asks, the second may
  // already find the picture; either way the file is decoded once, which
  // the failing one shows by its single warning.
  EXPECT_FALSE(images.get(path));
  images.get(path);
  EXPECT_FALSE(images.get(bad));
  EXPECT_FALSE(images.get(bad));
  while (images.pending()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::erase(log::main().sinks(), sink);
  std::size_t warnings = 0;
  for (const auto& line : sink->last_formatted()) warnings += line.rfind("afbeelding " + bad.string() + ": ", 0) == 0;
  EXPECT_EQ(warnings, 1u);
  const auto a = images.get(path);
  const auto b = images.get(path);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->width, 64u);
  EXPECT_FALSE(images.get(bad));
  EXPECT_FALSE(images.pending());
}

// A burst of new stills while the loader is busy: the queue takes its
// room's worth and refuses the rest, which come in when asked again.
TEST(StillQueue, ABurstBeyondItsRoomIsRefusedAndAskedForAgain) {
  std::mutex m;
  std::condition_variable cv;
  bool busy = false, released = false;
  std::atomic<std::size_t> decoded = 0;
  Images images([&](const fs::path& path) -> std::expected<Rgba, std::string> {
    if (path == "/held") {
      std::unique_lock lock(m);
      busy = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    ++decoded;
    return Rgba{1, 1, {1, 2, 3, 4}};
  });
  EXPECT_FALSE(images.get("/held"));
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return busy; });
  }
  const std::size_t burst = Images::kQueueRoom + 10;
  const auto still = [](std::size_t i) { return fs::path("/stills") / (std::to_string(i) + ".png"); };
  for (std::size_t i = 0; i < burst; ++i) EXPECT_FALSE(images.get(still(i)));
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  while (images.pending()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(decoded, 1 + Images::kQueueRoom);

  for (std::size_t i = 0; i < burst; ++i) EXPECT_EQ(images.get(still(i)).has_value(), i < Images::kQueueRoom) << i;
  while (images.pending()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (std::size_t i = 0; i < burst; ++i) EXPECT_TRUE(images.get(still(i))) << i;
  EXPECT_EQ(decoded, 1 + burst);
}

}  // namespace
}  // namespace player::images
