#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_fixture.h"
#include "support/sanitizer.h"
#include "quillmoor/http/media.h"

namespace quillmoor::media {
void PrintTo(const ByteRange& r, std::ostream* out) { *out << "bytes " << r.start << "-" << r.end; }
}  // namespace quillmoor::media

namespace quillmoor::http::testing {
namespace {

using quillmoor::testing::run_command;

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

std::string invalid(const std::string& message) {
  return R"({"code":"invalid_request","error":")" + message + R"("})";
}

struct MediaServer {
  TestServer server;
  std::string token = server.pair(kOrigin);
  std::filesystem::path folder = server.home() / "clips";
  std::string grant;

  MediaServer() {
    std::filesystem::create_directories(folder / "a");
    auto id = server.core().grant_folder(kOrigin, folder, false);
    if (!id) std::abort();
    grant = *id;
  }
  std::string auth() const { return "-H 'x-tarnwick-token: " + token + "' "; }
  Answer get(const std::string& path, const std::string& extra = "") const { return server.curl(auth() + extra, path); }
};

// The "Range" value read against the file's size; the answer's headers and
// body for each outcome are the end-to-end cases below.
TEST(HttpMediaRanges, RangeForms) {
  using media::ByteRange;
  using media::NoRange;
  using media::Unsatisfiable;
  struct Case {
    std::optional<std::string_view> range;
    std::uint64_t size;
    media::RangeOutcome outcome;
  };
  const std::vector<Case> cases{
      {std::nullopt, 1000, NoRange{}},
      {"bytes=0-", 1000, ByteRange{0, 999}},
      {"bytes=0-99999", 1000, ByteRange{0, 999}},
      {"bytes=10-19", 1000, ByteRange{10, 19}},
      {"bytes=999-999", 1000, ByteRange{999, 999}},
      {"bytes=-100", 1000, ByteRange{900, 999}},
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {"bytes=-1", 1, ByteRange{0, 0}},
      {"bytes=-0", 1000, Unsatisfiable{}},
      {"bytes=1000-", 1000, Unsatisfiable{}},
      {"bytes=18446744073709551615-", 1000, Unsatisfiable{}},
      {"bytes=5-4", 1000, Unsatisfiable{}},
      {std::nullopt, 0, NoRange{}},
      {"bytes=0-", 0, Unsatisfiable{}},
      {"bytes=-5", 0, Unsatisfiable{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range.value_or("(none)")) + " of " + std::to_string(c.size));
    const auto got = media::byte_range(c.range, c.size);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->index(), c.outcome.index());
    if (const auto* want = std::get_if<ByteRange>(&c.outcome)) {
      EXPECT_EQ(std::get<ByteRange>(*got), *want);
    }
  }

  const std::vector<std::pair<std::string_view, std::string_view>> refused{
      {"bytes=0-1,5-6", "Invalid range number"}, {"bytes= 0-1", "Invalid range number"},
      {"bytes=+1-2", "Invalid range number"},    {"bytes=-", "Invalid range number"},
      {"bytes=0-1-2", "Invalid range number"},   {"bytes=18446744073709551616-", "Invalid range number"},
      {"bytes=5", "Invalid range"},              {"Bytes=0-1", "Invalid range unit"},
      {"items=0-1", "Invalid range unit"},
  };
  for (const auto& [range, message] : refused) {
    SCOPED_TRACE(range);
    const auto got = media::byte_range(range, 1000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::invalid(message));
  }
}

TEST(HttpMediaRanges, TheAnswerForEachOutcome) {
  MediaServer m;
  const std::string content = pattern(1000);
  quillmoor::test::write_file(m.folder / "clip.mp4", content);
  struct Case {
    std::string range;  // empty: no header
    int status;
    std::string content_range;
    std::uint64_t start, length;
  };
  const std::vector<Case> cases{
      {"", 200, "", 0, 1000},
      {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto a = m.get("/video/clip.mp4", c.range.empty() ? "" : "-H 'Range: " + c.range + "'");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("accept-ranges"), "bytes");
    EXPECT_EQ(a.header("content-range"), c.content_range);
    EXPECT_EQ(a.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(a.body, content.substr(c.start, c.length));
    if (c.status == 416) {
      EXPECT_FALSE(a.has("content-type"));
    } else {
      EXPECT_EQ(a.header("content-type"), "video/mp4");
    }
    EXPECT_FALSE(a.has("etag"));
    EXPECT_FALSE(a.has("last-modified"));
    expect_five_headers(a, kOrigin);
  }
  // HEAD ignores the range and announces the whole file.
  auto head = m.get("/video/clip.mp4", "-I -H 'Range: bytes=0-1'");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_EQ(head.header("accept-ranges"), "bytes");
  EXPECT_FALSE(head.has("content-range"));
  EXPECT_EQ(head.body, "");
}

TEST(HttpMediaRanges, MalformedRangesAndEmptyFiles) {
  MediaServer m;
  quillmoor::test::write_file(m.folder / "clip.mp4", pattern(1000));
  quillmoor::test::write_file(m.folder / "empty.mp4", "");
  auto malformed = m.get("/video/clip.mp4", "-H 'Range: bytes=0-1,5-6'");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, invalid("Invalid range number"));
  auto twice = m.get("/video/clip.mp4", "-H 'Range: bytes=0-1' -H 'Range: bytes=0-1'");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, invalid("Duplicate range"));
  auto control = m.get("/video/clip.mp4", "-H \"$(printf 'Range: bytes=0-1\\303\\251')\"");
  EXPECT_EQ(control.body, invalid("Invalid range"));

  auto ranged = m.get("/video/empty.mp4", "-H 'Range: bytes=0-'");
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(ranged.header("content-range"), "bytes */0");
  auto whole = m.get("/video/empty.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), "0");
  EXPECT_EQ(whole.body, "");
}

TEST(HttpMediaNames, DecodingTypesAndReach) {
  MediaServer m;
  quillmoor::test::write_file(m.folder / "a" / "b.mp4", "inner");
  quillmoor::test::write_file(m.folder / "clip.MOV", "mov");
  quillmoor::test::write_file(m.folder / "clip.aiff", "aiff");
  quillmoor::test::write_file(m.folder / "a b+.webm", "spaced");

  auto inner = m.get("/video/a%2Fb.mp4");
  EXPECT_EQ(inner.status, 200);
  EXPECT_EQ(inner.body, "inner");
  auto mov = m.get("/video/clip.MOV?x=1");  // the query is not part of the name
  EXPECT_EQ(mov.header("content-type"), "video/quicktime");
  EXPECT_EQ(mov.body, "mov");
  EXPECT_EQ(m.get("/video/a%20b+.webm").body, "spaced");

  const std::vector<std::pair<std::string, std::string>> refused{
      {"/video/%25.mp4", "Invalid filename"},        {"/video/x%00.mp4", "Invalid filename"},
      {"/video/x%zz.mp4", "Invalid filename"},       {"/video/%FF.mp4", "Invalid filename encoding"},
      {"/video/clip.aiff", "Unsupported media type"}, {"/video/clip", "Unsupported media type"},
      {"/video/clip.", "Unsupported media type"},    {"/video/.mp4", "Unsupported media type"},
  };
  for (const auto& [path, message] : refused) {
    SCOPED_TRACE(path);
    auto a = m.get(path);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, invalid(message));
  }
  EXPECT_EQ(m.get("/video/missing.mp4").status, 403);
  // Another paired origin has no grant here.
  const std::string other = "http://localhost:5173";
  const std::string other_token = m.server.pair(other);
  EXPECT_EQ(m.server.curl("-H 'x-tarnwick-token: " + other_token + "'", "/video/clip.MOV", other).status, 403);

  // Clip tags take the same name rule.
  EXPECT_EQ(m.get("/clip-tags?file=%FF.mp4").body, invalid("Invalid filename encoding"));
  auto tags = m.get("/clip-tags?file=a%2Fb.mp4");
  EXPECT_EQ(tags.status, 200);
  EXPECT_EQ(nlohmann::json::parse(tags.body).value("revision", -1), 0);
}

TEST(HttpMediaStream, NoFreePermitIsBusy) {
  MediaServer m;
  quillmoor::test::write_file(m.folder / "clip.mp4", "x");
  std::vector<runtime::Permit> taken;
  while (auto p = m.server.core().stream_permits().try_acquire()) taken.push_back(std::move(*p));
  ASSERT_EQ(taken.size(), 8u);
  auto busy = m.get("/video/clip.mp4");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, R"({"code":"busy","error":"Too many requests"})");
  taken.pop_back();
  EXPECT_EQ(m.get("/video/clip.mp4").body, "x");
  // A finished answer gives its permit back.
  EXPECT_EQ(m.get("/video/clip.mp4").body, "x");
}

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

TEST(HttpMediaStream, WholeLargeFileArrivesIntact) {
  MediaServer m;
  const std::string content = pattern(3 * media::kChunkSize + 123);
  quillmoor::test::write_file(m.folder / "long.webm", content);
  auto a = m.get("/video/long.webm", "-H 'Range: bytes=100-'");
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, content.substr(100));
}

// Bytes the page cache does not hold are read by the blocking pool instead
// of the connection's thread; the answer is the same.
TEST(HttpMediaStream, FileOutsideThePageCacheArrivesIntact) {
  MediaServer m;
  const std::string content = pattern(5 * media::kChunkSize + 77);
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
    EXPECT_LE(grown_kib, media::kChunkSize / 1024 + 4096) << "the stream held more than one buffer";
  }
}

}  // namespace
}  // namespace quillmoor::http::testing
