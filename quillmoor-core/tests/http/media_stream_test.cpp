#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "http/media_server.h"
#include "http/media_stream.h"
#include "support/sanitizer.h"
#include "support/stalled_reader.h"

namespace quillmoor::http::testing {
namespace {

using quillmoor::testing::run_command;

// Starts a slow download of a large file, waits until its first bytes have
// arrived, runs `interrupt`, and gives curl's exit code and byte count.
// `held` stream permits are taken by the caller.
std::pair<int, std::uint64_t> interrupted_download(const MediaServer& m, const std::function<void()>& interrupt,
                                                   std::size_t held = 0) {
  const auto& permits = m.server.core().stream_permits();
  const auto target = m.server.home() / "download";
  std::filesystem::remove(target);  // left by an earlier download
  auto download = std::async(std::launch::async, [&] {
    return run_command("curl -s -o '" + target.string() + "' -w '%{size_download}' --max-time 30 --limit-rate 8M " +
                       "-H 'Origin: " + std::string(kOrigin) + "' " + m.auth() + "'" +
                       m.server.url("/video/big.mp4") + "'");
  });
  std::error_code ec;
  while (std::filesystem::file_size(target, ec) == 0 || ec)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  interrupt();
  auto result = download.get();
  for (int i = 0; i < 6000 && permits.available() + held != permits.capacity(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(permits.available() + held, permits.capacity()) << "the broken-off body keeps its permit";
  return {result.exit_code, std::stoull(result.out.empty() ? "0" : result.out)};
}

constexpr std::size_t kBig = 64u << 20;

TEST(HttpMediaStream, RevokedGrantBreaksTheBodyOff) {
  MediaServer m;
  quillmoor::test::write_file(m.folder / "big.mp4", std::string(kBig, 'v'));
  auto [code, received] = interrupted_download(m, [&] { ASSERT_TRUE(m.server.core().revoke_grant(m.grant)); });
  EXPECT_EQ(code, 18);  // curl: transfer closed with data outstanding
  EXPECT_LT(received, kBig);
}

TEST(HttpMediaStream, TruncatedFileBreaksTheBodyOff) {
  MediaServer m;
  quillmoor::test::write_file(m.folder / "big.mp4", std::string(kBig, 't'));
  auto [code, received] = interrupted_download(m, [&] { std::filesystem::resize_file(m.folder / "big.mp4", 0); });
  EXPECT_EQ(code, 18);
  EXPECT_LT(received, kBig);
}

// Beside another stream a long body goes by sendfile(2), not through the
// stream's buffer: it breaks off all the same.
TEST(HttpMediaStream, BesideAnotherStreamTheBodyBreaksOffAsWell) {
  MediaServer m;
  auto other = m.server.core().stream_permits().try_acquire();
  ASSERT_TRUE(other);
  quillmoor::test::write_file(m.folder / "big.mp4", std::string(kBig, 't'));
  auto cut = interrupted_download(m, [&] { std::filesystem::resize_file(m.folder / "big.mp4", 0); }, 1);
  EXPECT_EQ(cut.first, 18);
  EXPECT_LT(cut.second, kBig);
  quillmoor::test::write_file(m.folder / "big.mp4", std::string(kBig, 'v'));
  auto revoked = interrupted_download(m, [&] { ASSERT_TRUE(m.server.core().revoke_grant(m.grant)); }, 1);
  EXPECT_EQ(revoked.first, 18);
  EXPECT_LT(revoked.second, kBig);
}

// A page that stops reading (a paused video element does) leaves the body
// waiting for room on the socket: revoking the grant then still ends it.
TEST(HttpMediaStream, RevokedGrantEndsABodyThePageStoppedReading) {
  MediaServer m;
  quillmoor::test::write_file(m.folder / "big.mp4", std::string(kBig, 'p'));
  const auto& permits = m.server.core().stream_permits();
  quillmoor::testing::StalledReader page(m.server.port(), "/video/big.mp4", kOrigin, m.token);
  ASSERT_EQ(permits.available() + 1, permits.capacity());
  ASSERT_TRUE(m.server.core().revoke_grant(m.grant));
  for (int i = 0; i < 4000 && permits.available() != permits.capacity(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(permits.available(), permits.capacity()) << "the revoked body keeps its permit";
  // The page that reads again finds the answer broken off, not the whole file.
  EXPECT_LT(page.drain(), kBig);
}

// A body that goes by sendfile(2) (beside another stream) to a page that
// stopped reading: after the revocation not one byte more leaves than what
// already waited for the page when it came.
TEST(HttpMediaStream, ARevocationDuringASendfileStreamSendsNothingMore) {
  MediaServer m;
  auto other = m.server.core().stream_permits().try_acquire();
  ASSERT_TRUE(other);
  quillmoor::test::write_file(m.folder / "big.mp4", std::string(kBig, 's'));
  const auto& permits = m.server.core().stream_permits();
  quillmoor::testing::StalledReader page(m.server.port(), "/video/big.mp4", kOrigin, m.token);
  ASSERT_EQ(permits.available() + 2, permits.capacity());
  const std::uint64_t waiting = page.in_flight();
  ASSERT_GT(waiting, 0u);
  ASSERT_TRUE(m.server.core().revoke_grant(m.grant));
  EXPECT_EQ(page.drain(), waiting) << "bytes left after the revocation";
  for (int i = 0; i < 4000 && permits.available() + 1 != permits.capacity(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(permits.available() + 1, permits.capacity());
}

TEST(HttpMediaStream, WholeLargeFileArrivesIntact) {
  MediaServer m;
  const std::string content = pattern(3 * kMediaChunkSize + 123);
  quillmoor::test::write_file(m.folder / "long.webm", content);
  auto a = m.get("/video/long.webm", "-H 'Range: bytes=100-'");
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, content.substr(100));
}

// Bytes the page cache does not hold are read by the blocking pool instead
// of the connection's thread; the answer is the same.
TEST(HttpMediaStream, FileOutsideThePageCacheArrivesIntact) {
  MediaServer m;
  const std::string content = pattern(5 * kMediaChunkSize + 77);
  const auto path = m.folder / "cold.mp4";
  quillmoor::test::write_file(path, content);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fsync(fd), 0);  // clean pages are the ones the kernel may drop
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
  auto whole = m.get("/video/cold.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  auto tail = m.get("/video/cold.mp4", "-H 'Range: bytes=-70000'");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, content.substr(content.size() - 70000));
}

// The process's resident-set high-water mark in KiB since the last reset.
std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}
// Starts the high-water mark again from the current resident set.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(HttpMediaStream, ChangeStormKeepsOneReadPerStreamAndTheBytesRight) {
  MediaServer m;
  const auto source = m.folder / "storm.mp4";
  const auto target = m.server.home() / "storm-download";
  ASSERT_EQ(run_command("head -c 64M /dev/urandom > '" + source.string() + "'").exit_code, 0);
  const auto sha256 = [](const std::filesystem::path& p) { return run_command("sha256sum < '" + p.string() + "'").out; };

  reset_peak_rss();
  const std::uint64_t before = peak_rss_kib();
  auto download = std::async(std::launch::async, [&] {
    return run_command("curl -s -o '" + target.string() + "' -w '%{http_code}' --max-time 50 -H 'Origin: " +
                       std::string(kOrigin) + "' " + m.auth() + "'" + m.server.url("/video/storm.mp4") + "'");
  });
  // Every bump makes each stream re-check its access before the next chunk.
  std::uint64_t bumps = 0;
  while (download.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    m.server.core().bump();
    ++bumps;
  }
  const auto result = download.get();
  const std::uint64_t grown_kib = peak_rss_kib() - before;

  EXPECT_EQ(result.out, "200");
  EXPECT_GT(bumps, 10u);
  EXPECT_EQ(std::filesystem::file_size(target), 64u << 20);
  EXPECT_EQ(sha256(target), sha256(source));
  // One 64 KiB buffer for the stream, plus a fixed margin for the server's
  // own working memory.
  if (!quillmoor::test::kAddressSanitizer) {
    EXPECT_LE(grown_kib, kMediaChunkSize / 1024 + 4096) << "the stream held more than one buffer";
  }
}

}  // namespace
}  // namespace quillmoor::http::testing
