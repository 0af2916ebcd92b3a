#include "quillmoor/http/uploads.h"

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

}  // namespace
}  // namespace quillmoor::http::testing
