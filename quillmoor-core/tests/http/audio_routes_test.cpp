/*
 * Runs the audio and drum library routes against a server created inside each test, with curl as
 * the client. AudioServer pairs an origin and sends its token along with requests; DrumServer adds
 * a granted folder with sample files. A drum library has to be linked, or picked, before its files
 * can be listed or read. The tests compare statuses, headers and whole bodies, and reach into
 * server.core() to answer folder requests, revoke grants and count stream permits.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "quillmoor/audio_service/service.h"
#include "support/audio_service.h"
#include "support/http_fixture.h"
#include "support/stalled_reader.h"

namespace quillmoor::http::testing {
namespace {

using namespace std::chrono_literals;
using quillmoor::testing::run_command;

// Answers are compared as whole strings, so key order and spacing count. Nothing is escaped: a
// quote or backslash in either argument would give broken JSON.
std::string error_json(const std::string& code, const std::string& message) {
  return R"({"code":")" + code + R"(","error":")" + message + R"("})";
}
std::string invalid(const std::string& message) { return error_json("invalid_request", message); }
const std::string kDenied = error_json("access_denied", "Access denied");
const std::string kNoRoute = error_json("route_not_available", "Audio route not available");

// The file has to exist before resize_file can grow it, hence the stream that is opened and closed
// first. The added bytes read as zeros, and where the file system supports holes they take up
// almost no disk space.
void sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
  std::ofstream(path).close();
  std::filesystem::resize_file(path, size);
}

struct AudioServer {
  TestServer server;
  // Members are initialised in the order they are declared, so `server` must stay above `token`,
  // which pairs with it.
  std::string token = server.pair(kOrigin);
  // The trailing space lets callers append more curl options directly.
  std::string auth() const { return "-H 'x-tarnwick-token: " + token + "' "; }
  Answer get(const std::string& path, const std::string& extra = "") const { return server.curl(auth() + extra, path); }
  // --data-binary sends the file byte for byte and makes curl use POST, so no method is named.
  Answer post_file(const std::string& path, const std::filesystem::path& body, const std::string& type) const {
    return server.curl(auth() + "-H 'Content-Type: " + type + "' --data-binary @'" + body.string() + "'", path);
  }
};

TEST(AudioRoutes, HealthAndUnknownRoutes) {
  // A machine without sound, whatever this one has: SDL's stand-in driver
  // plays nowhere, and the host does not take it for a device.
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  AudioServer a;
  auto health = a.get("/audio/health");
  EXPECT_EQ(health.status, 200);
  // The whole body is matched, so a new capability or a version change has to be entered here too.
  EXPECT_EQ(health.body,
            R"({"available":false,"capabilities":{"nativeMicApproval":true,"pitch":true,"recording":true,)"
            R"("reverse":true,"synths":true},"error":"No usable output device","version":"0.2.1"})");
  expect_five_headers(health, kOrigin);
  // An entry is a path, optionally preceded by curl options. The later ones use known paths with a
  // method that has no route there.
  for (const std::string request : {"/audio/xyz", "/sounds/other", "-X PUT /sounds/drum-library/files",
                                    "-X POST /audio/health", "-X DELETE /audio/file?path=x"}) {
    SCOPED_TRACE(request);
    // The last space divides options from path: "-X PUT /sounds/drum-library/files" splits at
    // index 6 into "-X PUT" and the path. Without a space the options are empty and the path
    // starts at 0.
    const auto space = request.rfind(' ');
    const std::string args = space == std::string::npos ? "" : request.substr(0, space);
    auto answer = a.get(request.substr(space == std::string::npos ? 0 : space + 1), args);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, kNoRoute);
  }
  // -I makes curl send HEAD, which the GET route does not answer. A HEAD answer carries no body,
  // so the status is the whole check.
  EXPECT_EQ(a.get("/audio/file?path=x", "-I").status, 404);
}

TEST(AudioRoutes, UploadedWavStreamsBack) {
  AudioServer a;
  const auto wav = a.server.home() / "take.wav";
  quillmoor::test::write_file(wav, test::sox_wav(a.server.home(), "-r 48000 -c 1 -b 16", "synth 0.1 sine 440"));
  struct Case {
    std::string query, type, expected;
  };
  // 253 letters plus ".wav" make 257 bytes, one more than the longest label accepted below. The
  // two query cases show that an extra key is refused on either side of `name`.
  const std::vector<Case> refused{
      {"name=take.mp3", "audio/wav", invalid("Expected WAV label")},
      {"name=" + std::string(253, 'a') + ".wav", "audio/wav", invalid("Expected WAV label")},
      {"name=take.wav", "audio/wav; codecs=1", invalid("Expected WAV content type")},
      {"name=take.wav", "audio/x-wav", invalid("Expected WAV content type")},
      {"name=take.wav&x=1", "audio/wav", invalid("Invalid audio query")},
      {"x=1&name=take.wav", "audio/wav", invalid("Invalid audio query")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query + " " + c.type);
    auto answer = a.post_file("/audio/upload?" + c.query, wav, c.type);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, c.expected);
  }
  EXPECT_EQ(a.server.core().audio().files.count(), 0u);

  // A 256-byte label in capitals still ends ".wav".
  auto stored = a.post_file("/audio/upload?name=" + std::string(252, 'T') + ".WAV", wav, "audio/wav");
  // Fatal on failure, because the id taken from this body is used by the rest of the test.
  ASSERT_EQ(stored.status, 200) << stored.body;
  const auto id = nlohmann::json::parse(stored.body)["wavPath"].get<std::string>();
  EXPECT_EQ(a.post_file("/audio/upload?name=Take.WAV", wav, "application/octet-stream").status, 200);

  // The empty entry stands for a request with no query at all; the question mark is left out as
  // well.
  for (const std::string& query : std::vector<std::string>{"path=" + id + "&x=1", "x=1&path=" + id, ""}) {
    auto answer = a.get("/audio/file" + (query.empty() ? "" : "?" + query));
    EXPECT_EQ(answer.status, 400) << query;
    EXPECT_EQ(answer.body, invalid("Invalid audio query"));
  }
  auto back = a.get("/audio/file?path=" + id);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.header("content-type"), "audio/wav");
  const auto size = std::filesystem::file_size(wav);
  EXPECT_EQ(back.header("content-length"), std::to_string(size));
  // The tag starts with a quote, the file size and a dash. What follows is left open here; the
  // drum sample test pins it down by setting the file's time itself.
  EXPECT_TRUE(back.header("etag").starts_with("\"" + std::to_string(size) + "-")) << back.header("etag");
  EXPECT_FALSE(back.has("accept-ranges"));
  EXPECT_EQ(back.body, quillmoor::test::read_file(wav));
  // Another pairing of the same origin does not see it.
  const std::string other = a.server.pair(kOrigin);
  EXPECT_EQ(a.server.get("/audio/file?path=" + id, other).body, kDenied);
}

TEST(AudioRoutes, UploadBodyLimit) {
  AudioServer a;
  const auto body = a.server.home() / "big.wav";
  // 67,108,864 bytes are exactly 64 MiB, the largest body that is accepted for reading. The zeros
  // in it are no WAV header.
  sparse_file(body, 67'108'864);
  // The whole body is read: what refuses it is the WAV check, not the limit.
  auto read = a.post_file("/audio/upload?name=big.wav", body, "audio/wav");
  EXPECT_EQ(read.status, 400);
  EXPECT_EQ(read.body, invalid("Invalid WAV"));
  // Grows the same file by one byte, so the two answers differ by nothing but the limit.
  std::filesystem::resize_file(body, 67'108'865);
  auto over = a.post_file("/audio/upload?name=big.wav", body, "audio/wav");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, invalid("Audio upload exceeds limit"));
}

// A drum library folder with a few files, granted and linked to the origin.
struct DrumServer : AudioServer {
  std::filesystem::path folder = server.home() / "Drums";
  std::string grant;
  // Two files have extensions that the listing takes, one in capitals inside a subfolder; the text
  // and mp4 files are there to be left out. The sizes, 8 and 200,000 bytes, come back in the
  // expected listing.
  DrumServer() {
    std::filesystem::create_directories(folder / "Kicks");
    quillmoor::test::write_file(folder / "Kicks" / "Kick 1.WAV", "RIFF1234");
    quillmoor::test::write_file(folder / "kick.aif", std::string(200'000, 'k'));
    quillmoor::test::write_file(folder / "notes.txt", "notes");
    quillmoor::test::write_file(folder / "clip.mp4", "mp4");
    auto id = server.core().grant_folder(kOrigin, folder, false);
    // GoogleTest's fatal assertions cannot be used in a constructor, and going on would
    // dereference an empty result.
    if (!id) std::abort();
    grant = *id;
  }
  // The body is placed between single quotes for the shell, so it must not contain one itself.
  Answer link(const std::string& body) const {
    return server.curl(auth() + "-H 'Content-Type: application/json' --data-binary '" + body + "'",
                       "/sounds/link-drum-library");
  }
  std::string library() const {
    return R"({"library":{"addedAt":0,"dir":")" + folder.string() + R"(","name":"Drums"},"ok":true})";
  }
};

TEST(AudioRoutes, DrumLibraryLinkListAndSamples) {
  DrumServer d;
  EXPECT_EQ(d.get("/sounds/drum-library/files").body, kDenied) << "no library yet";
  EXPECT_EQ(d.get("/sounds/drum-library/sample?relPath=kick.aif").body, kDenied);
  // The link compares the path as granted: the same directory written with a slash at the end is
  // refused like a folder that was never granted.
  EXPECT_EQ(d.link(R"({"dir":")" + d.folder.string() + R"(/"})").body, kDenied) << "trailing slash";
  EXPECT_EQ(d.link(R"({"dir":")" + d.server.home().string() + R"("})").body, kDenied) << "not granted";
  EXPECT_EQ(d.link(R"({"dir":1})").body, invalid("Invalid library request"));
  EXPECT_EQ(d.link(R"({"dir":"x","y":1})").body, invalid("Invalid library request"));
  // The array form passes the same field by position, so ["<folder>"] links just like
  // {"dir":"<folder>"}.
  auto linked = d.link(R"([")" + d.folder.string() + R"("])");
  EXPECT_EQ(linked.status, 200);
  EXPECT_EQ(linked.body, d.library());
  EXPECT_EQ(d.server.core().drum_grant(kOrigin).value().id(), d.grant);

  auto listing = d.get("/sounds/drum-library/files");
  EXPECT_EQ(listing.status, 200);
  // Files in subfolders are listed by relative path, and `ext` keeps the capitals of the file
  // name. The times are reported as 0, which is what lets the whole body be compared.
  EXPECT_EQ(listing.body, R"({"dir":")" + d.folder.string() +
                              R"(","files":[{"ext":"WAV","mtime":0,"name":"Kick 1.WAV","relPath":"Kicks/Kick 1.WAV",)"
                              R"("size":8},{"ext":"aif","mtime":0,"name":"kick.aif","relPath":"kick.aif",)"
                              R"("size":200000}],"name":"Drums","scannedAt":0})");
  // Nothing changed on disk, so a rescan gives the same body. The value 0 is an invalid query, not
  // a way of saying no.
  EXPECT_EQ(d.get("/sounds/drum-library/files?rescan=1").body, listing.body);
  EXPECT_EQ(d.get("/sounds/drum-library/files?rescan=0").body, invalid("Invalid library query"));

  // Sets the modification time to 1.5 seconds after the epoch, which is 1,500,000,000 ns. With the
  // size of 200,000 bytes this gives the tag "200000-1500000000" below.
  ASSERT_EQ(run_command("touch -d @1.5 '" + (d.folder / "kick.aif").string() + "'").exit_code, 0);
  auto kick = d.get("/sounds/drum-library/sample?relPath=kick.aif", "-H 'Range: bytes=0-9'");
  EXPECT_EQ(kick.status, 200) << "the range is not looked at";
  EXPECT_EQ(kick.header("content-type"), "audio/aiff");
  EXPECT_EQ(kick.header("etag"), "\"200000-1500000000\"");
  EXPECT_FALSE(kick.has("accept-ranges"));
  EXPECT_EQ(kick.body, std::string(200'000, 'k'));
  EXPECT_EQ(d.get("/sounds/drum-library/sample?relPath=Kicks%2FKick%201.WAV").body, "RIFF1234");

  const auto sparse = d.folder / "huge.wav";
  // 134,217,729 bytes are one more than 128 MiB, the size limit for a sample.
  sparse_file(sparse, 134'217'729);
  struct Case {
    std::string query, expected;
  };
  // A missing file is answered with the same denial as a folder without access, so the answer does
  // not tell the two apart.
  const std::vector<Case> refused{
      {"relPath=clip.mp4", invalid("Unsupported drum sample")},
      {"relPath=notes.txt", invalid("Unsupported drum sample")},
      {"relPath=huge.wav", invalid("Audio file exceeds limit")},
      {"relPath=missing.wav", kDenied},
      {"relPath=kick.aif&x=1", invalid("Invalid audio query")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(d.get("/sounds/drum-library/sample?" + c.query).body, c.expected);
  }
  EXPECT_EQ(d.get("/sounds/drum-library/sample?relPath=../x.wav").status, 400);
  // All eight permits are free again after finished and refused samples alike.
  EXPECT_EQ(d.server.core().stream_permits().available(), 8u);
}

TEST(AudioRoutes, PickingADrumLibrary) {
  DrumServer d;
  // The route's request once it is marked as a drum library's.
  auto pending_request = [&] {
    for (;;) {
      auto id = [&] {
        // Kept in a named variable for the loop below: before C++23 a range-for does not prolong
        // the life of a temporary that is reached through operator[].
        const auto snapshot = d.server.core().snapshot();
        for (const auto& request : snapshot["folderRequests"])
          if (request["drum"] == true) return request["id"].get<std::string>();
        return std::string();
      }();
      if (!id.empty()) return id;
      std::this_thread::sleep_for(1ms);
    }
  };
  auto pick = [&] {
    // The request blocks until the test finishes the folder request, so it needs a thread of its
    // own. A deferred future would not start before get(), and pending_request() would wait
    // forever.
    return std::async(std::launch::async, [&] { return d.server.curl(d.auth() + "-X POST", "/sounds/pick-drum-library"); });
  };

  auto cancelled = pick();
  ASSERT_TRUE(d.server.core().finish_folder_request(pending_request()));
  EXPECT_EQ(cancelled.get().body, R"({"library":null,"ok":false})");

  auto chosen = pick();
  // Finishing with a folder also links it: the answer has the same body as the link route, and the
  // listing works with no link call in between.
  ASSERT_TRUE(d.server.core().finish_folder_request_with_access(pending_request(), d.folder, true));
  auto answer = chosen.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, d.library());
  EXPECT_EQ(d.get("/sounds/drum-library/files").status, 200);
}

TEST(AudioRoutes, RevokingMidSampleBreaksTheBodyOff) {
  DrumServer d;
  ASSERT_EQ(d.link(R"({"dir":")" + d.folder.string() + R"("})").status, 200);
  const auto big = d.folder / "long.wav";
  sparse_file(big, 100'000'000);
  const auto target = d.server.home() / "long.out";
  // At 2 MiB a second the 100 MB would take about 48 seconds, so the revocation falls well inside
  // the transfer. With -s and -o nothing but curl's exit code reaches the output.
  auto download = std::async(std::launch::async, [&] {
    return run_command("curl -s -o '" + target.string() + "' --limit-rate 2M --max-time 50 -H 'Origin: " +
                       std::string(kOrigin) + "' " + d.auth() + "'" +
                       d.server.url("/sounds/drum-library/sample?relPath=long.wav") + "'; echo $?");
  });
  // Revoked once the first bytes arrived: the next chunk is not read.
  while (!std::filesystem::exists(target) || std::filesystem::file_size(target) == 0)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(d.server.core().revoke_grant(d.grant));
  // 18 is curl's code for a partial file: the connection ended before the announced length had
  // arrived. Running into --max-time would give 28 instead.
  EXPECT_EQ(download.get().out, "18\n");
  EXPECT_LT(std::filesystem::file_size(target), 100'000'000u);
}

// A page that stopped reading a sample still loses it when the grant goes.
TEST(AudioRoutes, RevokingASampleThePageStoppedReadingEndsIt) {
  DrumServer d;
  ASSERT_EQ(d.link(R"({"dir":")" + d.folder.string() + R"("})").status, 200);
  sparse_file(d.folder / "long.wav", 100'000'000);
  const auto& permits = d.server.core().stream_permits();
  quillmoor::testing::StalledReader page(d.server.port(), "/sounds/drum-library/sample?relPath=long.wav", kOrigin,
                                         d.token);
  // The stalled sample holds exactly one permit, which proves that its body is still open when the
  // grant is revoked.
  ASSERT_EQ(permits.available() + 1, permits.capacity());
  ASSERT_TRUE(d.server.core().revoke_grant(d.grant));
  // Polls for 20 seconds or a little more, and stops as soon as the permit is back.
  for (int i = 0; i < 4000 && permits.available() != permits.capacity(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(permits.available(), permits.capacity()) << "the revoked body keeps its permit";
  EXPECT_LT(page.drain(), 100'000'000u);
}

}  // namespace
}  // namespace quillmoor::http::testing
