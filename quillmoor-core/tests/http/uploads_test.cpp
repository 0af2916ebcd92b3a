#include "quillmoor/http/uploads.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quillmoor/http/blocking_tasks.h"
#include "support/http_fixture.h"
#include "support/loopback_client.h"

namespace quillmoor::uploads {
namespace {

// Standard alphabet, "=" completing the last group, nothing else accepted.
TEST(UploadsBase64, AcceptsOnlyCanonicalPaddedStandardText) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  } cases[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"+/8=", "\xFB\xFF"},
      {"QUI", std::nullopt},        // padding left out
      {"QQ=", std::nullopt},        // padding cut short
      {"QQ===", std::nullopt},      // padding past the group
      {"QUJD=", std::nullopt},
      {"QQ==QUJD", std::nullopt},   // data after the padding
      {"Q===", std::nullopt},
      {"QR==", std::nullopt},       // unused bits set
      {"QUJ=", std::nullopt},
      {"-_8=", std::nullopt},       // the URL-safe alphabet
      {"QUJD\nQUJD", std::nullopt}, // a line break
      {"QUJD QUJD", std::nullopt},
      {" QUJD", std::nullopt},
      {"QUJD\r\n", std::nullopt},
      {std::string_view("QU\0D", 4), std::nullopt},
      // Bytes past the alphabet, as a page's text encoder sends them.
      {"AAAA\xFF\xFF\xFF\xFF", std::nullopt},
      {"AAAA\xC3\xBF\xC3\xBF", std::nullopt},  // "\u00ff\u00ff" in UTF-8
      {"QUJ\x80", std::nullopt},
      {"\xE2\x80\x8BQUJD", std::nullopt},        // a zero-width space
      {"QUJD\x7F", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decode_base64(c.text);
    EXPECT_EQ(got.has_value(), c.bytes.has_value()) << ::testing::PrintToString(c.text);
    if (got && c.bytes) {
      EXPECT_EQ(*got, *c.bytes) << ::testing::PrintToString(c.text);
    }
  }
}

}  // namespace
}  // namespace quillmoor::uploads

namespace quillmoor::http::testing {
namespace {

std::string invalid(const std::string& message) {
  return R"({"code":"invalid_request","error":")" + message + R"("})";
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct UploadServer {
  TestServer server;
  std::string token = server.pair(kOrigin);
  std::filesystem::path folder = server.home() / "out";
  int bodies = 0;

  explicit UploadServer(bool writable = true, RouterSeams seams = {}) : server(false, std::move(seams)) {
    std::filesystem::create_directories(folder);
    if (!server.core().grant_folder(kOrigin, folder, writable)) std::abort();
  }
  // POSTs `json` (written to a file first, so any byte fits) to `path`.
  Answer post(const std::string& path, const std::string& json) {
    auto file = server.home() / ("body" + std::to_string(bodies++) + ".json");
    quillmoor::test::write_file(file, json);
    return server.curl("-X POST -H 'x-tarnwick-token: " + token + "' -H 'content-type: application/json' --data-binary @" +
                           file.string(),
                       path);
  }
};

// "RIFF-take" in base64.
constexpr const char* kPayload = "UklGRi10YWtl";

TEST(HttpMediaUpload, SavesIntoTheActiveFolderWithoutOverwriting) {
  UploadServer u;
  auto bare = u.post("/save-audio?filename=take%201.wav", std::string(R"({"data":")") + kPayload + "\"}");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, R"({"filename":"take 1.wav","ok":true,"size":9})");
  EXPECT_EQ(read_file(u.folder / "take 1.wav"), "RIFF-take");

  auto url = u.post("/save-audio?filename=url.wav", std::string(R"({"data":"data:audio/wav;base64,)") + kPayload + "\"}");
  EXPECT_EQ(url.status, 200);
  EXPECT_EQ(read_file(u.folder / "url.wav"), "RIFF-take");

  auto asset = u.post("/save-asset", R"(["shot.png","iVBO"])");
  EXPECT_EQ(asset.body, R"({"filename":"shot.png","ok":true,"size":3})");

  auto again = u.post("/save-asset", R"({"base64":"QUJD","filename":"shot.png"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"code":"file_exists","error":"File already exists"})");
  EXPECT_EQ(read_file(u.folder / "shot.png"), "\x89PN");
  // Nothing but the three files: no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(u.folder), std::filesystem::directory_iterator()), 3);
}

TEST(HttpMediaUpload, RefusedRequestsWriteNothing) {
  UploadServer u;
  const std::string header128 = "data:" + std::string(116, 'x') + ";base64,";
  struct Case {
    std::string path, body, answer;
  };
  const std::vector<Case> cases{
      {"/save-audio", R"({"data":"QUJD"})", invalid("Expected filename")},
      {"/save-audio?filename=a.wav&x=1", R"({"data":"QUJD"})", invalid("Expected filename")},
      {"/save-audio?x=1&filename=a.wav", R"({"data":"QUJD"})", invalid("Expected filename")},
      {"/save-audio?filename=%FF.wav", R"({"data":"QUJD"})", invalid("Invalid filename encoding")},
      {"/save-asset?x=1", R"({"filename":"a.png","base64":"QUJD"})", invalid("Unexpected query")},
      {"/save-asset", R"({"filename":"a.png","base64":"QUJD","extra":1})", invalid("Invalid upload")},
      {"/save-asset", R"({"filename":"a.png","base64":7})", invalid("Invalid upload")},
      {"/save-asset", R"(["a.png"])", invalid("Invalid upload")},
      {"/save-audio?filename=a.wav", R"({"data":"data:audio/wav,QUJD"})", invalid("Expected base64 data URL")},
      {"/save-audio?filename=a.wav", R"({"data":"data:audio/wav;base64"})", invalid("Invalid data URL")},
      {"/save-audio?filename=a.wav", R"({"data":"data:x)" + header128.substr(5) + "QUJD\"}",
       invalid("Expected base64 data URL")},  // 129 bytes before the comma
      {"/save-audio?filename=a.wav", R"({"data":"QUI"})", invalid("Invalid base64")},
      {"/save-audio?filename=a.wav", R"({"data":"QUJD\nQUJD"})", invalid("Invalid base64")},
      {"/save-audio?filename=a.wav", R"({"data":"QR=="})", invalid("Invalid base64")},
      {"/save-audio?filename=a.wav", R"({"data":""})", invalid("Invalid upload size")},
      {"/save-audio?filename=a.wav", R"({"data":"AAAA\u00ff\u00ff\u00ff\u00ff"})", invalid("Invalid base64")},
      {"/save-audio?filename=a.wav", R"({"data":"data:audio/wav;base64,AAAA\u00ff\u00ff\u00ff\u00ff"})",
       invalid("Invalid base64")},
      {"/save-asset", R"({"filename":"a.png","base64":"AAAA\u00ff\u00ff\u00ff\u00ff"})", invalid("Invalid base64")},
      {"/save-audio?filename=sub%2Fa.wav", R"({"data":"QUJD"})", ""},  // the grant's own name rule
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 60));
    auto a = u.post(c.path, c.body);
    EXPECT_EQ(a.status, 400);
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(u.folder));
  // A 128-byte header is still a data URL.
  EXPECT_EQ(u.post("/save-audio?filename=ok.wav", R"({"data":")" + header128 + "QUJD\"}").status, 200);
}

TEST(HttpMediaUpload, AccessAndPermits) {
  UploadServer read_only(false);
  auto refused = read_only.post("/save-asset", R"({"filename":"a.png","base64":"QUJD"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(std::filesystem::is_empty(read_only.folder));

  UploadServer u;
  const std::string other = "http://localhost:5173";
  const std::string other_token = u.server.pair(other);
  auto no_grant = u.server.curl("-X POST -H 'x-tarnwick-token: " + other_token +
                                    "' -H 'content-type: application/json' -d '{\"filename\":\"a.png\",\"base64\":\"QUJD\"}'",
                                "/save-asset", other);
  EXPECT_EQ(no_grant.status, 403);
  EXPECT_EQ(no_grant.body, R"({"code":"access_denied","error":"Access denied"})");

  std::vector<runtime::Permit> taken;
  while (auto p = u.server.core().upload_permits().try_acquire()) taken.push_back(std::move(*p));
  ASSERT_EQ(taken.size(), 2u);
  auto busy = u.post("/save-asset", R"({"filename":"a.png","base64":"QUJD"})");
  EXPECT_EQ(busy.status, 429);
  taken.clear();
  EXPECT_EQ(u.post("/save-asset", R"({"filename":"a.png","base64":"QUJD"})").status, 200);
}

// Sends a request with a body of `size` bytes whole before it reads
// anything, as a simple client does; gives what came back, or what stopped it.
std::string send_whole_then_read(const UploadServer& u, std::size_t size) {
  const int fd = quillmoor::testing::connect_to(u.server.port());
  if (fd < 0) return "no connection";
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  const std::string head = "POST /save-asset HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(u.server.port()) +
                           "\r\nOrigin: " + kOrigin + "\r\nx-tarnwick-token: " + u.token +
                           "\r\ncontent-type: application/json\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  const std::string piece(65'536, 'x');
  auto send_all = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!send_all(head)) return std::string("sending the head: ") + std::strerror(errno);
  for (std::size_t sent = 0; sent < size; sent += piece.size())
    if (!send_all(std::string_view(piece).substr(0, std::min(piece.size(), size - sent))))
      return std::string("sending the body: ") + std::strerror(errno);
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return got + "\nreading: " + std::strerror(errno);
    if (n == 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// Uploads refused at once, before their large bodies are read, while the
// pages are still sending them: each page reads its refusal.
TEST(HttpMediaUpload, PagesStillSendingARefusedUploadReadTheirAnswer) {
  UploadServer u;
  std::vector<runtime::Permit> taken;
  while (auto p = u.server.core().upload_permits().try_acquire()) taken.push_back(std::move(*p));
  ASSERT_EQ(taken.size(), 2u);
  std::vector<std::future<std::string>> pages;
  for (int i = 0; i < 3; ++i)
    pages.push_back(std::async(std::launch::async, [&u] { return send_whole_then_read(u, 48 * 1024 * 1024); }));
  for (auto& page : pages) {
    const std::string got = page.get();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 429")) << got.substr(0, 300);
    EXPECT_TRUE(got.ends_with(R"({"code":"busy","error":"Too many requests"})")) << got.substr(0, 300);
  }
  EXPECT_TRUE(std::filesystem::is_empty(u.folder));
}

TEST(HttpMediaUpload, SizeBounds) {
  auto zeros = [](std::size_t bytes) {
    std::string text(bytes / 3 * 4, 'A');
    if (bytes % 3 == 1) text += "AA==";
    if (bytes % 3 == 2) text += "AAA=";
    return text;
  };
  auto most = uploads::decode_data(zeros(134'217'728));
  ASSERT_TRUE(most.has_value());
  EXPECT_EQ(most->size(), 134'217'728u);
  EXPECT_EQ(uploads::decode_data(zeros(134'217'729)).error(), Error::invalid("Invalid upload size"));
  EXPECT_EQ(uploads::decode_data(zeros(134'217'730)).error(), Error::invalid("Upload too large"));
}

TEST(HttpMediaUpload, AnUploadAnsweredWithATimeOutCreatesNoFile) {
  asio::thread_pool pool(1);
  RouterSeams seams;
  seams.timeout = std::chrono::milliseconds(300);
  seams.blocking = pool.get_executor();
  UploadServer u(true, seams);
  // The blocking pool is busy: the save waits behind that work and the gate gives up.
  std::latch release(1);
  asio::post(pool, [&release] { release.wait(); });
  auto late = u.post("/save-asset", R"(["late.png","iVBO"])");
  EXPECT_EQ(late.status, 408) << late.body;

  release.count_down();
  asio::post(pool, asio::use_future).wait();  // the abandoned save has run by now
  EXPECT_FALSE(std::filesystem::exists(u.folder / "late.png"));
  EXPECT_TRUE(std::filesystem::is_empty(u.folder));
}

TEST(HttpMediaUpload, ASaveStillRunningWhenTheServerStopsEndsBeforeItsLoopIsGone) {
  asio::thread_pool pool(1);
  std::latch release(1);
  asio::post(pool, [&release] { release.wait(); });
  RouterSeams seams;
  seams.blocking = pool.get_executor();
  seams.tasks = std::make_shared<BlockingTasks>();
  auto u = std::make_unique<UploadServer>(true, seams);
  auto body = u->server.home() / "late.json";
  quillmoor::test::write_file(body, R"(["late.png","iVBO"])");
  const std::string command = "curl -s -i --max-time 60 -X POST -H 'Origin: " + std::string(kOrigin) +
                              "' -H 'x-tarnwick-token: " + u->token +
                              "' -H 'content-type: application/json' --data-binary @" + body.string() + " '" +
                              u->server.url("/save-asset") + "'";
  auto client = std::async(std::launch::async, [command] { return quillmoor::testing::run_command(command); });
  // The save is handed to the pool and waits there behind the held task.
  while (seams.tasks->running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::atomic<bool> stopped = false;
  std::thread stopping([&] {
    u.reset();
    stopped = true;
  });
  // The save ends only once the server's loop has stopped: into that loop,
  // while its owner waits for it.
  while (!stopped && seams.tasks->waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  release.count_down();
  stopping.join();
  EXPECT_EQ(seams.tasks->running(), 0u);
  client.get();
}

// The granted folder removed while the app runs: the page is told so instead
// of seeing an empty folder; made again at the same path, it is used again
// without a restart.
TEST(HttpMediaUpload, ARemovedFolderIsReportedAndAFolderMadeAgainIsUsed) {
  UploadServer u;
  const std::string removed = R"({"code":"access_denied","error":"The granted folder was removed"})";
  std::filesystem::remove_all(u.folder);
  auto listing = u.server.get("/files", u.token);
  EXPECT_EQ(listing.status, 403);
  EXPECT_EQ(listing.body, removed);
  auto saved = u.post("/save-asset", R"({"filename":"a.png","base64":"QUJD"})");
  EXPECT_EQ(saved.status, 403);
  EXPECT_EQ(saved.body, removed);

  std::filesystem::create_directories(u.folder);
  EXPECT_EQ(u.server.get("/files", u.token).body, "[]");
  EXPECT_EQ(u.post("/save-audio?filename=take.wav", std::string(R"({"data":")") + kPayload + "\"}").status, 200);
  EXPECT_EQ(read_file(u.folder / "take.wav"), "RIFF-take");
  auto again = u.server.get("/files", u.token);
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("\"take.wav\""), std::string::npos) << again.body;
}

// The granted folder is a disk of its own, detached while the app runs (as a
// desktop detaches a busy drive): from then on nothing is read from or written
// into the detached file system, which nobody can reach any more. The folder
// that the path shows instead is used, so is a disk mounted there again, and
// with no folder at the path the page is told that it was removed.
TEST(HttpMediaUpload, ADetachedDiskIsNeitherReadNorWritten) {
  UploadServer u;
  const std::string removed = R"({"code":"access_denied","error":"The granted folder was removed"})";
  auto mount = [&] { return ::mount("tmpfs", u.folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") == 0; };
  // The grant's folder was mounted over after it was granted: the disk is what the path shows.
  if (!mount()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Detach {
    std::filesystem::path at;
    ~Detach() {
      while (::umount2(at.c_str(), MNT_DETACH) == 0) {
      }
    }
  } detach{u.folder};
  auto save = [&](const std::string& name) {
    return u.post("/save-audio?filename=" + name, std::string(R"({"data":")") + kPayload + "\"}");
  };
  auto listed = [&](const std::string& name) {
    return u.server.get("/files", u.token).body.find('"' + name + '"') != std::string::npos;
  };
  ASSERT_EQ(save("first.wav").status, 200);
  EXPECT_TRUE(listed("first.wav"));
  EXPECT_EQ(u.server.get("/video/first.wav", u.token).status, 200);
  // Held open to look into the disk once it is detached.
  const int first_disk = ::open(u.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(first_disk, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_first{first_disk};

  ASSERT_EQ(::umount2(u.folder.c_str(), MNT_DETACH), 0);
  EXPECT_FALSE(listed("first.wav"));
  EXPECT_NE(u.server.get("/video/first.wav", u.token).status, 200);
  ASSERT_EQ(save("second.wav").status, 200);
  EXPECT_EQ(::faccessat(first_disk, "second.wav", F_OK, 0), -1);
  EXPECT_EQ(read_file(u.folder / "second.wav"), "RIFF-take");  // where the user looks for it

  ASSERT_TRUE(mount());
  ASSERT_EQ(save("third.wav").status, 200);
  EXPECT_EQ(read_file(u.folder / "third.wav"), "RIFF-take");
  EXPECT_FALSE(listed("second.wav"));  // under the new disk now

  ASSERT_EQ(::umount2(u.folder.c_str(), MNT_DETACH), 0);
  std::filesystem::remove_all(u.folder);
  auto refused = save("fourth.wav");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, removed);
  EXPECT_EQ(u.server.get("/files", u.token).body, removed);
  EXPECT_EQ(u.server.get("/video/third.wav", u.token).body, removed);
  EXPECT_EQ(::faccessat(first_disk, "fourth.wav", F_OK, 0), -1);
  EXPECT_EQ(::faccessat(first_disk, ".", F_OK, 0), 0);  // the first disk is still there, unreachable
}

}  // namespace
}  // namespace quillmoor::http::testing
