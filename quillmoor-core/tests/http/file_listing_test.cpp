#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quillmoor/core/config.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/open_media.h"
#include "quillmoor/media/tools.h"
#include "support/http_fixture.h"
#include "support/loopback_client.h"

namespace quillmoor::http::testing {
namespace {

namespace fsys = std::filesystem;
using Json = nlohmann::json;
using quillmoor::test::write_file;

// A server with a granted folder "media"; with tools, its ffmpeg and ffprobe
// are wrappers of the real ones.
class FileListing : public ::testing::Test {
 protected:
  void start(bool with_tools, RouterSeams seams = {}, CoreSeams core_seams = {}) {
    server.emplace(false, std::move(seams), std::move(core_seams), false, std::nullopt, [with_tools](Config& config, const fsys::path& home) {
      if (!with_tools) return;
      config.ffmpeg_dir = home / "tools";
      fsys::create_directories(home / "tools");
    });
    if (with_tools) {
      script("ffmpeg", "exec /usr/bin/ffmpeg \"$@\"");
      script("ffprobe", "exec /usr/bin/ffprobe \"$@\"");
    }
    token = server->pair(kOrigin);
    media = server->home() / "media";
    fsys::create_directories(media);
  }
  void script(const std::string& name, const std::string& body) {
    const auto path = server->home() / "tools" / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  std::string grant() {
    auto id = server->core().grant_folder(kOrigin, media, false);
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  // Picks `path` for the origin the way the file dialog's answer does.
  void pick(const fsys::path& path) {
    const auto hash = security::hash(token);
    auto id = server->core().request_files(kOrigin, hash);
    ASSERT_TRUE(id);
    ASSERT_TRUE(server->core().finish_file_request(*id, std::vector<fsys::path>{path}));
  }
  Answer list() const { return server->get("/files", token); }
  static std::size_t pending(const Json& listing) {
    std::size_t n = 0;
    for (const auto& e : listing) n += e.value("metadataPending", false);
    return n;
  }
  // Lists as a page does while entries are pending: again, until none is.
  // Each listing waits for the probes a while, so this follows their pace.
  Answer settled() const {
    Answer a;
    for (int i = 0; i < 3000; ++i) {
      a = list();
      if (a.status != 200 || pending(Json::parse(a.body)) == 0) return a;
    }
    ADD_FAILURE() << "entries stayed pending: " << a.body;
    return a;
  }
  static const Json* entry(const Json& listing, const std::string& name) {
    for (const auto& e : listing)
      if (e["name"] == name) return &e;
    return nullptr;
  }

  std::optional<TestServer> server;
  std::string token;
  fsys::path media;
};

TEST_F(FileListing, WithoutToolsEveryEntryStaysPending) {
  start(false);
  auto empty = list();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  write_file(media / "a.mp4", "not really a video");
  grant();
  const auto outside = server->home() / "picked";
  write_file(outside / "take.wav", "RIFF....");
  pick(outside / "take.wav");
  auto a = list();
  ASSERT_EQ(a.status, 200) << a.body;
  const Json listing = Json::parse(a.body);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0]["name"], "a.mp4");
  for (const auto& e : listing) {
    EXPECT_EQ(e["metadataPending"], true) << e;
    EXPECT_FALSE(e.contains("metadataError")) << e;
    EXPECT_EQ(e["sidecar"], nullptr);
    EXPECT_EQ(e["sidecarRevision"], 0);
    EXPECT_EQ(e["proxy"], nullptr);
  }
  const Json& picked = listing[1];
  EXPECT_NE(picked["name"], "take.wav") << "a pick is addressed by its own name";
  EXPECT_EQ(picked["size"], 8);
  EXPECT_EQ(picked["codec"], "unknown");
  EXPECT_EQ(picked["audioCodec"], nullptr);
  EXPECT_EQ(picked["duration"], 0);
  EXPECT_FALSE(picked.contains("mtime"));

  // A picked file deleted on disk fails the whole listing.
  fsys::remove(outside / "take.wav");
  auto gone = list();
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(gone.body, R"({"code":"access_denied","error":"Access denied"})");
}

TEST_F(FileListing, ProbesAndClipTags) {
  start(true);
  ASSERT_EQ(std::system(("/usr/bin/ffmpeg -hide_banner -loglevel error -f lavfi -i "
                         "testsrc2=size=64x48:rate=10:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" +
                         (media / "clip.mp4").string() + "'")
                            .c_str()),
            0);
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(media / "junk.mkv", noise);
  grant();
  const std::string post = "-X POST -H 'x-tarnwick-token: " + token + "' -H 'Content-Type: application/json' ";
  ASSERT_EQ(server->curl(post + "-d '{\"file\":\"clip.mp4\",\"revision\":0,\"aiKind\":\"talk\"}'", "/clip-tags").status,
            200);
  ASSERT_EQ(server->curl(post + "-d '{\"file\":\"clip.mp4\",\"revision\":1,\"aiKind\":\"music\"}'", "/clip-tags").status,
            200);

  auto a = settled();
  ASSERT_EQ(a.status, 200) << a.body;
  const Json listing = Json::parse(a.body);
  const Json* clip = entry(listing, "clip.mp4");
  const Json* junk = entry(listing, "junk.mkv");
  ASSERT_TRUE(clip && junk) << a.body;
  EXPECT_EQ((*clip)["metadataPending"], false);
  EXPECT_FALSE(clip->contains("metadataError"));
  EXPECT_EQ((*clip)["videoCodec"], "h264");
  EXPECT_EQ((*clip)["width"], 64);
  EXPECT_EQ((*clip)["sidecarRevision"], 2);
  EXPECT_NE((*clip)["sidecar"].dump().find("music"), std::string::npos) << (*clip)["sidecar"];
  EXPECT_EQ((*junk)["metadataPending"], false);
  EXPECT_EQ((*junk)["metadataError"], true);
  EXPECT_EQ((*junk)["sidecar"], nullptr);
  EXPECT_EQ((*junk)["sidecarRevision"], 0);
}

TEST_F(FileListing, BusyToolsLeaveEntriesPendingUntilTheNextListing) {
  start(true);
  ASSERT_EQ(std::system(("/usr/bin/ffmpeg -hide_banner -loglevel error -f lavfi -i "
                         "testsrc2=size=64x48:rate=10:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" +
                         (media / "clip.mp4").string() + "'")
                            .c_str()),
            0);
  grant();
  // Two other tool runs hold both of the runner's permits.
  const auto started = server->home() / "probes-started";
  const auto release = server->home() / "probe-release";
  script("ffprobe", "echo run >> '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                        "' ]; do sleep 0.05; done\nexec /usr/bin/ffprobe \"$@\"");
  const Core& core = server->core();
  const std::string hash = security::hash(token);
  auto run = [&]() -> boost::asio::awaitable<Result<std::string>> {
    const std::string name = "clip.mp4";
    auto opened = core.open_media(kOrigin, name);
    if (!opened) co_return fail(opened.error());
    std::vector<std::string> operation{"-show_format"};
    auto probing = core.media_tools().process(core, kOrigin, hash, opened->grant_id, name, std::move(opened->file),
                                              std::move(operation), 1 << 20, Tool::ffprobe);
    co_return co_await std::move(probing);
  };
  boost::asio::io_context io;
  auto first = boost::asio::co_spawn(io, run(), boost::asio::use_future);
  auto second = boost::asio::co_spawn(io, run(), boost::asio::use_future);
  std::thread runner([&io] { io.run(); });
  // Lets the held runs go however the test ends.
  std::shared_ptr<void> let_go(nullptr, [&](void*) {
    write_file(release, "");
    if (runner.joinable()) runner.join();
  });
  while (quillmoor::test::read_file(started).size() < 2 * std::string("run\n").size())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const Answer busy = list();
  ASSERT_EQ(busy.status, 200) << busy.body;
  const Json busy_listing = Json::parse(busy.body);
  const Json* waiting = entry(busy_listing, "clip.mp4");
  ASSERT_TRUE(waiting) << busy.body;
  EXPECT_EQ((*waiting)["metadataPending"], true) << busy.body;
  EXPECT_FALSE(waiting->contains("metadataError")) << busy.body;

  write_file(release, "");
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  runner.join();
  const Answer later = settled();
  const Json later_listing = Json::parse(later.body);
  const Json* known = entry(later_listing, "clip.mp4");
  ASSERT_TRUE(known) << later.body;
  EXPECT_EQ((*known)["metadataPending"], false);
  EXPECT_EQ((*known)["width"], 64);
}

TEST_F(FileListing, RevokedWhileProbingIsRefused) {
  // The listing waits for its probe, as it does for a small folder.
  RouterSeams seams;
  seams.listing_wait = std::chrono::minutes(10);
  start(true, seams);
  write_file(media / "a.mp4", "held");
  const std::string id = grant();
  const auto started = server->home() / "probe-started";
  const auto release = server->home() / "probe-release";
  script("ffprobe", "touch '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                        "' ]; do sleep 0.05; done\nexec /usr/bin/ffprobe \"$@\"");
  auto listing = std::async(std::launch::async, [this] { return list(); });
  while (!fsys::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(server->core().revoke_grant(id));
  write_file(release, "");
  const Answer a = listing.get();
  EXPECT_EQ(a.status, 403) << a.body;
}

TEST_F(FileListing, AThirdListingWhileTwoScanIsBusy) {
  boost::asio::thread_pool pool(1);
  RouterSeams seams;
  seams.blocking = pool.get_executor();
  start(false, seams);
  grant();
  // The blocking pool is held: both listings keep their heavy permit while their scans wait.
  std::latch hold(1);
  boost::asio::post(pool, [&hold] { hold.wait(); });
  auto first = std::async(std::launch::async, [this] { return list(); });
  auto second = std::async(std::launch::async, [this] { return list(); });
  while (server->core().heavy_permits().available() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Answer third = list();
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, R"({"code":"busy","error":"Too many requests"})");
  hold.count_down();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
}

// Seams that count the runner's tool runs.
CoreSeams counting(std::shared_ptr<std::atomic<int>> runs, bool copy_only = false) {
  CoreSeams seams;
  seams.media_tools.copy_only = copy_only;
  seams.media_tools.started = [runs](Tool) { ++*runs; };
  return seams;
}

void make(const fsys::path& file, const std::string& args) {
  const std::string cmd = "/usr/bin/ffmpeg -hide_banner -loglevel error -y " + args + " '" + file.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A file that fails its probe is probed once: later listings say it is
// broken without a tool run, until the file changes.
TEST_F(FileListing, ABrokenFileIsProbedOnce) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  start(true, {}, counting(runs));
  std::string noise(1 << 20, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(media / "broken.wav", noise);
  make(media / "clip.mp4", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v libx264 -preset ultrafast");
  grant();
  for (int pass = 0; pass < 2; ++pass) {
    const Answer a = settled();
    ASSERT_EQ(a.status, 200) << a.body;
    const Json listing = Json::parse(a.body);
    const Json* broken = entry(listing, "broken.wav");
    ASSERT_TRUE(broken) << a.body;
    EXPECT_EQ((*broken)["metadataPending"], false) << pass;
    EXPECT_EQ((*broken)["metadataError"], true) << pass;
    EXPECT_EQ((*broken)["metadataMessage"], "Unsupported or invalid media") << pass;
    EXPECT_EQ((*entry(listing, "clip.mp4"))["width"], 64);
    EXPECT_EQ(runs->load(), 2) << (pass == 0 ? "" : "the second listing started a tool run");
  }
  // A changed file is probed again.
  write_file(media / "broken.wav", noise + "more");
  ASSERT_EQ(settled().status, 200);
  EXPECT_EQ(runs->load(), 3);
}

// Where only a whole copy could serve, a source larger than the staging
// budget is refused by name, and its listing settles instead of staying
// pending.
TEST_F(FileListing, ASourceTooLargeToStageSettles) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  start(true, {}, counting(runs, true));
  {
    std::ofstream sparse(media / "huge.mp4", std::ios::binary);
  }
  fsys::resize_file(media / "huge.mp4", MediaTools::kStagingBudget + 1);
  grant();
  for (int pass = 0; pass < 2; ++pass) {
    const Answer a = settled();
    ASSERT_EQ(a.status, 200) << a.body;
    const Json listing = Json::parse(a.body);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["metadataPending"], false);
    EXPECT_EQ(listing[0]["metadataError"], true);
    EXPECT_EQ(listing[0]["metadataMessage"], "Media file exceeds the 10 GiB staging limit");
  }
  EXPECT_EQ(runs->load(), 0);
  const Answer shot = server->get("/thumbnail/huge.mp4", token);
  EXPECT_EQ(shot.status, 400);
  EXPECT_NE(shot.body.find("Media file exceeds the 10 GiB staging limit"), std::string::npos) << shot.body;
}

// Names that the media routes cannot take are listed and say so.
TEST_F(FileListing, NamesTheMediaRoutesCannotTakeAreListedWithTheReason) {
  start(true);
  make(media / "clip.mp4", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v libx264 -preset ultrafast");
  for (const char* name : {"Sale 50% off.mp4", "AC:DC live.mp4"}) fsys::copy_file(media / "clip.mp4", media / name);
  grant();
  const Answer a = settled();
  ASSERT_EQ(a.status, 200) << a.body;
  const Json listing = Json::parse(a.body);
  ASSERT_EQ(listing.size(), 3u) << a.body;
  for (const char* name : {"Sale 50% off.mp4", "AC:DC live.mp4"}) {
    const Json* e = entry(listing, name);
    ASSERT_TRUE(e) << name << " " << a.body;
    EXPECT_EQ((*e)["metadataPending"], false);
    EXPECT_EQ((*e)["metadataError"], true);
    EXPECT_NE((*e)["metadataMessage"].get<std::string>().find("Rename this file"), std::string::npos);
    EXPECT_EQ((*e)["size"], fsys::file_size(media / "clip.mp4"));
  }
  EXPECT_EQ((*entry(listing, "clip.mp4"))["width"], 64);
}

// The listed size is the picture as shown: turned by the display matrix,
// stretched by the sample aspect, turned by a photo's EXIF orientation; and a
// recording without a duration in its header gets the one its packets give.
TEST_F(FileListing, SizesAsShownAndDurationsFromThePackets) {
  start(true);
  const std::string clip = "-f lavfi -i testsrc2=size=640x360:rate=10:duration=1 -c:v libx264 -preset ultrafast "
                           "-pix_fmt yuv420p";
  make(server->home() / "plain.mp4", clip);
  for (const char* turn : {"90", "-90", "180"})
    make(media / (std::string("turned") + turn + ".mp4"),
         "-i '" + (server->home() / "plain.mp4").string() + "' -c copy -metadata:s:v:0 rotate=" + turn);
  make(media / "hdv.mp4", "-f lavfi -i testsrc2=size=1440x1080:rate=5:duration=1 -vf setsar=4/3 -c:v libx264 "
                          "-preset ultrafast -pix_fmt yuv420p");
  // A JPEG with an EXIF block (orientation 6: turned a quarter) right after its start.
  make(server->home() / "photo.jpg", "-f lavfi -i testsrc2=size=320x240 -frames:v 1");
  const std::string jpeg = quillmoor::test::read_file(server->home() / "photo.jpg");
  const std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26);
  const std::string exif = std::string("Exif\0\0", 6) + tiff;
  const std::string app1 = std::string("\xFF\xE1", 2) + char((exif.size() + 2) >> 8) + char((exif.size() + 2) & 0xFF) + exif;
  write_file(media / "photo.jpg", jpeg.substr(0, 2) + app1 + jpeg.substr(2));
  const auto webm = media / "take.webm";
  ASSERT_EQ(std::system(("/usr/bin/ffmpeg -hide_banner -loglevel error -f lavfi -i "
                         "testsrc2=size=64x48:rate=10:duration=4 -f lavfi -i sine=duration=4 -c:v libvpx -c:a libopus "
                         "-f webm pipe:1 > '" + webm.string() + "'")
                            .c_str()),
            0);
  grant();
  const Answer a = settled();
  ASSERT_EQ(a.status, 200) << a.body;
  const Json listing = Json::parse(a.body);
  const struct {
    const char* name;
    int width;
    int height;
  } sizes[] = {
      {"turned90.mp4", 360, 640}, {"turned-90.mp4", 360, 640}, {"turned180.mp4", 640, 360},
      {"hdv.mp4", 1920, 1080},    {"photo.jpg", 240, 320},     {"take.webm", 64, 48},
  };
  for (const auto& c : sizes) {
    const Json* e = entry(listing, c.name);
    ASSERT_TRUE(e) << c.name << " " << a.body;
    EXPECT_EQ((*e)["width"], c.width) << c.name;
    EXPECT_EQ((*e)["height"], c.height) << c.name;
  }
  EXPECT_NEAR((*entry(listing, "take.webm"))["duration"].get<double>(), 4.0, 0.05);
}

// Seams that count the runner's tool runs of each tool.
CoreSeams counting_each(std::shared_ptr<std::atomic<int>> probes, std::shared_ptr<std::atomic<int>> others) {
  CoreSeams seams;
  seams.media_tools.started = [probes, others](Tool tool) { ++*(tool == Tool::ffprobe ? probes : others); };
  return seams;
}

// A camera card's folder: the first listing answers at once with what is
// known, the probes go on behind it two at a time in entry order, a
// thumbnail asked meanwhile is not held up by them, and listing again until
// nothing is pending has probed every file exactly once.
TEST_F(FileListing, AThousandClipsAreListedAtOnceAndEachProbedOnce) {
  auto probes = std::make_shared<std::atomic<int>>(0);
  auto others = std::make_shared<std::atomic<int>>(0);
  start(true, {}, counting_each(probes, others));
  const fsys::path clip = server->home() / "clip.mp4";
  make(clip, "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  constexpr int kClips = 1000;
  auto name = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "C%04d.MP4", i);
    return std::string(text);
  };
  for (int i = 0; i < kClips; ++i) fsys::create_hard_link(clip, media / name(i));
  grant();
  // ffprobe's answer for the clip, at a steady 50 ms a run, so that the
  // probes take the same long while on a quiet machine as on a busy one.
  script("ffprobe", "sleep 0.05\nprintf '%s' '{\"format\":{\"duration\":\"1.0\"},\"streams\":[{\"codec_type\":"
                    "\"video\",\"codec_name\":\"h264\",\"width\":64,\"height\":48}]}'");

  const Answer first = list();
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 500);
  const Json listing = Json::parse(first.body);
  ASSERT_EQ(listing.size(), static_cast<std::size_t>(kClips));
  const std::size_t waiting = pending(listing);
  EXPECT_GT(waiting, 0u) << "the first listing waited for every probe";
  for (const auto& e : listing) {
    if (e["metadataPending"] == true)
      EXPECT_FALSE(e.contains("metadataError")) << e;
    else
      EXPECT_EQ(e["width"], 64) << e;
  }

  // A thumbnail of the last clip while the probes go on.
  const Answer shot = server->get("/thumbnail/" + name(kClips - 1) + "?t=0.5", token);
  EXPECT_EQ(shot.status, 200) << shot.body;
  EXPECT_EQ(shot.header("content-type"), "image/jpeg");
  const Answer meanwhile = list();
  ASSERT_EQ(meanwhile.status, 200);
  EXPECT_GT(pending(Json::parse(meanwhile.body)), 0u) << "the thumbnail waited for the listing's probes";
  EXPECT_EQ((*entry(Json::parse(meanwhile.body), name(kClips - 1)))["metadataPending"], false);

  const Answer done = settled();
  ASSERT_EQ(done.status, 200);
  for (const auto& e : Json::parse(done.body)) {
    EXPECT_EQ(e["width"], 64) << e;
    EXPECT_EQ(e["videoCodec"], "h264") << e;
  }
  EXPECT_EQ(probes->load(), kClips);
  EXPECT_EQ(others->load(), 1) << "one ffmpeg run, the thumbnail's";
}

// A page that goes away while its listing waits for the probes leaves them
// running: they all end without another listing, and the next one finds
// them done without a run.
TEST_F(FileListing, APageThatWentAwayKeepsItsProbes) {
  auto probes = std::make_shared<std::atomic<int>>(0);
  auto others = std::make_shared<std::atomic<int>>(0);
  RouterSeams seams;
  seams.listing_wait = std::chrono::minutes(10);
  start(true, seams, counting_each(probes, others));
  const fsys::path clip = server->home() / "clip.mp4";
  make(clip, "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  constexpr int kClips = 20;
  for (int i = 0; i < kClips; ++i) fsys::create_hard_link(clip, media / ("c" + std::to_string(i) + ".mp4"));
  grant();
  // The first probe waits until the page has gone.
  const auto started = server->home() / "probe-started";
  const auto release = server->home() / "probe-release";
  script("ffprobe", "touch '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                        "' ]; do sleep 0.05; done\nexec /usr/bin/ffprobe \"$@\"");
  const int page = quillmoor::testing::connect_to(server->port());
  ASSERT_GE(page, 0);
  const std::string request = "GET /files HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                              "\r\nOrigin: " + std::string(kOrigin) + "\r\nx-tarnwick-token: " + token + "\r\n\r\n";
  ASSERT_EQ(::send(page, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  while (!fsys::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::close(page);
  write_file(release, "");
  while (probes->load() < kClips) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Answer after = list();
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(pending(Json::parse(after.body)), 0u) << after.body;
  EXPECT_EQ(probes->load(), kClips);
}

// A folder over the scan's entry limit is refused for good, with what to do,
// under a status that a page does not retry.
TEST_F(FileListing, AFolderOverTheEntryLimitIsRefusedForGood) {
  start(false);
  for (std::size_t i = 0; i <= Grant::kMaxScanEntries; ++i) {
    const int fd = ::open((media / (".f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  grant();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Answer a = list();
    EXPECT_EQ(a.status, 400);
    const Json body = Json::parse(a.body);
    EXPECT_EQ(body["code"], "invalid_request");
    const std::string message = body["error"];
    EXPECT_NE(message.find("10,000"), std::string::npos) << message;
    EXPECT_NE(message.find("sub-folder"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace quillmoor::http::testing
