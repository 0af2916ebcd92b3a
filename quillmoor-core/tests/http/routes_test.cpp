/*
 * Sends requests over loopback to a running server, by curl or by raw socket, and compares status,
 * headers and JSON text with fixed strings or with what the core returns when asked directly.
 * Requests carry a token from pairing their origin, and tests that need a folder grant it through
 * the core first. Other tests call the query, pairing-body and timeout functions directly, without
 * a connection. Bodies are mostly compared as whole text, so key order and spacing count.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "http/gate.h"
#include "http/json_body.h"
#include "http/routes.h"
#include "support/http_fixture.h"
#include "support/loopback_client.h"

#include "quillmoor/player/state.h"

namespace quillmoor::http::testing {
namespace {

// The two 404 texts share one code and differ in the message, which is how the cases below tell
// whether the end of the table or an audio row answered.
const std::string kNotAvailable = R"({"code":"route_not_available","error":"Route not available in this version"})";
const std::string kAudioNotAvailable = R"({"code":"route_not_available","error":"Audio route not available"})";
const std::string kExpectedFilename = R"({"code":"invalid_request","error":"Expected filename"})";

TEST(HttpRoutes, MethodsFallThroughToTheEndOfTheTable) {
  TestServer server;
  const std::string token = server.pair(kOrigin);
  const std::string auth = "-H 'x-tarnwick-token: " + token + "' ";
  struct Case {
    std::string method, path, body;
  };
  // A known path with the wrong method is a 404, not a 405. The trailing slash matters too:
  // "/audio" reaches the end of the table, while "/audio/anything" is taken by an audio row.
  const std::vector<Case> cases{
      {"PUT", "/status", kNotAvailable},
      {"PATCH", "/clip-tags", kNotAvailable},
      {"POST", "/render/x", kNotAvailable},
      {"POST", "/status", kNotAvailable},
      {"GET", "/audio", kNotAvailable},
      {"GET", "/sounds", kNotAvailable},
      {"GET", "/audio/anything", kAudioNotAvailable},
      {"PUT", "/sounds/x", kAudioNotAvailable},  // the audio rows take every method
      {"GET", "/strandel-player/start", kNotAvailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = server.curl(auth + "-X " + c.method, c.path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, c.body);
    // The listener test makes the same header check on a 200, so a refusal must carry these
    // headers as well.
    expect_five_headers(a, kOrigin);
  }
  // Not taken by the "/audio/" row: the audio-extract route answers, here
  // without a folder to read from.
  auto extract = server.curl(auth + "-X GET", "/audio-extract/clip.mp4");
  EXPECT_EQ(extract.status, 403);
  EXPECT_EQ(extract.body, Error::access_denied().json());
  // With -I curl sends HEAD, whose answer has no body, so the status is all there is to check.
  auto head = server.curl(auth + "-I", "/files");
  EXPECT_EQ(head.status, 404);
}

TEST(HttpRoutes, PlayerStartAnswersThePlayerStatusAndStartsNothing) {
  TestServer server;
  const std::string token = server.pair(kOrigin);
  // Asked before the start request: a start that changed the player's status would make its
  // answer, or the core's later status, differ from this one.
  auto status = server.get("/strandel-player/status", token);
  auto start = server.curl("-X POST -H 'x-tarnwick-token: " + token + "'", "/strandel-player/start");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("content-type"), "application/json");
  EXPECT_EQ(status.body, server.core().player().status().dump());
  EXPECT_EQ(start.body, status.body);
  EXPECT_EQ(start.status, 200);
}

// The answer of GET /status is written straight as text; it must stay the
// text of the status object, also for a folder path that needs escaping.
TEST(HttpRoutes, StatusAnswerIsTheStatusObject) {
  TestServer server;
  const std::string token = server.pair(kOrigin);
  // Run once without a folder and once with one, so both forms of the hand-written text are
  // compared.
  const auto same_as_core = [&] {
    auto a = server.get("/status", token);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "application/json");
    EXPECT_EQ(a.body, server.core().status(kOrigin).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  same_as_core();
  // The quotes, the backslash and the tab each need a JSON escape, and all are legal in a Linux
  // file name.
  const auto folder = server.home() / "a \"quoted\" \\ \t folder \u00e9";
  std::filesystem::create_directories(folder);
  auto granted = server.core().grant_folder(kOrigin, folder, true);
  ASSERT_TRUE(granted) << granted.error().diagnostic();
  auto chosen = server.core().configure(kOrigin, security::hash(token), {{"folder", folder.string()}});
  ASSERT_TRUE(chosen) << chosen.error().diagnostic();
  // Without this the second comparison could pass on a status that still has no folder.
  ASSERT_EQ((*chosen)["hasVideoDir"], true);
  same_as_core();
}

// A kept-alive connection of this process to the server.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(quillmoor::testing::connect_to(port)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor; a copy would close the same number twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(const std::string& bytes) {
    // A partial send counts as failure and is not resumed. MSG_NOSIGNAL makes a connection closed
    // by the server an error here instead of a SIGPIPE that ends the test process.
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next whole answer; nothing when the connection ends or stays silent.
  std::optional<Answer> answer() {
    for (;;) {
      if (const auto head_end = pending_.find("\r\n\r\n"); head_end != std::string::npos) {
        Answer head = parse_answer(pending_.substr(0, head_end + 4));
        // The body's end is found from this header alone, so a chunked answer cannot be read here.
        const std::size_t length = std::stoul(head.header("content-length"));
        // With the blank line found at 96 and a length of 20, the answer is whole at 96 + 4 + 20 =
        // 120 bytes; with fewer, the loop goes on to receive more.
        if (pending_.size() >= head_end + 4 + length) {
          Answer whole = parse_answer(pending_.substr(0, head_end + 4 + length));
          // Removes just this answer. Bytes after it belong to the next one and stay for the next
          // call.
          pending_.erase(0, head_end + 4 + length);
          return whole;
        }
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  // Bytes received but not yet returned, kept between calls because one recv may bring the end of
  // one answer and the start of another.
  std::string pending_;
};

// Pages that ask at the same moment share one look-up of the programs, on
// each loop; every answer must still show each change made before it was
// asked for, and its own origin's folder.
TEST(HttpRoutes, StatusAskedAtOnceOnManyConnectionsShowsEveryEarlierChange) {
  // Declared before the server because the configuration callback fills it in; the steps below
  // then change files in that folder.
  std::filesystem::path tools;
  TestServer server(false, {}, {}, false, std::nullopt, [&](Config& config, const std::filesystem::path& home) {
    tools = home / "tools";
    std::filesystem::create_directories(tools);
    // Empty files are enough: the first step expects all of them to be reported as present.
    for (const char* program : {"ffmpeg", "ffprobe", "player", "pictures"}) test::write_file(tools / program, "");
    config.ffmpeg_dir = tools;
    config.player_binary = tools / "player";
    config.pictures_helper = tools / "pictures";
  });
  const std::string other_origin = "http://localhost:5173";
  const std::map<std::string, std::string> tokens{{kOrigin, server.pair(kOrigin)},
                                                  {other_origin, server.pair(other_origin)}};
  const auto folder = server.home() / "media";
  std::filesystem::create_directories(folder);
  // The other origin gets no folder, so its videoDir must stay null even when both ask at once.
  ASSERT_TRUE(server.core().grant_folder(kOrigin, folder, true));
  ASSERT_TRUE(server.core().configure(kOrigin, security::hash(tokens.at(kOrigin)), {{"folder", folder.string()}}));

  // Four connections on each of the server's three loops, the origins in turn.
  constexpr int kConnections = 12;
  // Held by pointer because Connection can be neither copied nor moved.
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::string> origins;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<Connection>(server.port()));
    // Two origins over three loops mix on each: the loop that takes connections 0, 3, 6 and 9
    // serves both in turn, so an answer shared across origins would show.
    origins.push_back(i % 2 == 0 ? kOrigin : other_origin);
  }
  const auto request = [&](const std::string& origin) {
    return "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nOrigin: " + origin +
           "\r\nx-tarnwick-token: " + tokens.at(origin) + "\r\n\r\n";
  };

  // Steps build on each other, since files are not reset between them: the pictures helper made a
  // folder in the fourth step is still one in the fifth. The flag for tools needs ffmpeg and
  // ffprobe together, so removing either one makes it false.
  struct Step {
    std::string what;
    std::function<void()> change;
    bool tools, player, pictures;
  };
  const std::vector<Step> steps{
      {"all there", [] {}, true, true, true},
      {"ffprobe removed", [&] { std::filesystem::remove(tools / "ffprobe"); }, false, true, true},
      {"ffprobe back, the player removed",
       [&] {
         test::write_file(tools / "ffprobe", "");
         std::filesystem::remove(tools / "player");
       },
       true, false, true},
      {"the pictures helper a folder",
       [&] {
         // The file must go first, as a directory cannot be created over it.
         std::filesystem::remove(tools / "pictures");
         std::filesystem::create_directory(tools / "pictures");
       },
       true, false, false},
      {"ffmpeg removed, the player back",
       [&] {
         std::filesystem::remove(tools / "ffmpeg");
         test::write_file(tools / "player", "");
       },
       false, true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Every request is out before any answer is read; the first connection
    // sends two in one piece.
    for (int i = 0; i < kConnections; ++i)
      ASSERT_TRUE(connections[i]->send(i == 0 ? request(origins[i]) + request(origins[i]) : request(origins[i])));
    for (int i = 0; i < kConnections; ++i)
      for (int n = 0; n < (i == 0 ? 2 : 1); ++n) {
        SCOPED_TRACE("connection " + std::to_string(i));
        auto a = connections[i]->answer();
        ASSERT_TRUE(a.has_value());
        ASSERT_EQ(a->status, 200);
        const auto s = nlohmann::json::parse(a->body);
        EXPECT_EQ(s["ffmpeg"], step.tools);
        EXPECT_EQ(s["capabilities"]["media"], step.tools);
        EXPECT_EQ(s["capabilities"]["player"], step.player);
        EXPECT_EQ(s["capabilities"]["render"], step.player);
        EXPECT_EQ(s["capabilities"]["pictures"], step.pictures);
        // Both branches are made json so that the conditional has one type.
        EXPECT_EQ(s["videoDir"], origins[i] == kOrigin ? nlohmann::json(folder.string()) : nlohmann::json(nullptr));
        EXPECT_EQ(a->header("access-control-allow-origin"), origins[i]);
      }
  }
}

TEST(HttpRoutes, SingleKeyQueryRule) {
  struct Case {
    std::optional<std::string_view> query;
    std::optional<std::string> value;
  };
  // The key must come first and stand alone, and the value starts after the first "=". So
  // "file=a=b" gives "a=b" and "file=" gives an empty value, while an absent query, an empty one
  // and a bare "file" are refused.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"file", std::nullopt},
      {"files=a.mp4", std::nullopt},
      {"x=1&file=a.mp4", std::nullopt},
      {"file=a.mp4&x=1", std::nullopt},
      {"file=", ""},
      {"file=a%20b.mp4", "a%20b.mp4"},  // decoding is the file-name rule's job
      {"file=a=b", "a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query.value_or("<none>")));
    auto got = single_key_query(c.query, "file");
    if (c.value) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), Error::invalid("Expected filename"));
    }
  }
  TestServer server;
  const std::string token = server.pair(kOrigin);
  // The same rule seen through a route: no query and a second key both give the refusal text.
  EXPECT_EQ(server.get("/clip-tags", token).body, kExpectedFilename);
  EXPECT_EQ(server.get("/clip-tags?file=a.mp4&b=1", token).body, kExpectedFilename);
}

TEST(HttpRoutes, ClipTagEditsReadTheirBodyThenAskTheCore) {
  TestServer server;
  const std::string token = server.pair(kOrigin);
  const std::string post = "-X POST -H 'x-tarnwick-token: " + token + "' -H 'content-type: application/json' ";
  // The revision is required and unknown keys are refused, both before access is looked at: this
  // origin has no folder yet, but the answer is about the tags.
  EXPECT_EQ(server.curl(post + "-d '{\"file\":\"a.mp4\"}'", "/clip-tags").body,
            R"({"code":"invalid_request","error":"Invalid clip tags"})");
  EXPECT_EQ(server.curl(post + "-d '{\"file\":\"a.mp4\",\"revision\":0,\"x\":1}'", "/clip-tags").body,
            R"({"code":"invalid_request","error":"Invalid clip tags"})");
  EXPECT_EQ(server.curl(post + "-d '[1'", "/clip-tags").body, R"({"code":"invalid_request","error":"Invalid JSON"})");
  // A well-formed edit reaches the core, which refuses an origin without a folder.
  auto refused = server.curl(post + "-d '{\"file\":\"a.mp4\",\"revision\":0}'", "/clip-tags");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"code":"access_denied","error":"Access denied"})");

  const auto folder = server.home() / "clips";
  quillmoor::test::write_file(folder / "a.mp4", "not really a video");
  ASSERT_TRUE(server.core().grant_folder(kOrigin, folder, false).has_value());
  // Sent twice unchanged. The first moves revision 0 to 1; the second still names 0, so it is
  // stale and gets a 409.
  const std::string edit = post + "-d '{\"file\":\"a.mp4\",\"revision\":0,\"aiKind\":\"talk\"}'";
  auto saved = server.curl(edit, "/clip-tags");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"ok":true,"revision":1})");
  auto stale = server.curl(edit, "/clip-tags");
  EXPECT_EQ(stale.status, 409);
}

TEST(HttpRoutes, PairingBodiesAreTypedRecords) {
  // Dereferenced unchecked, so each text passed in must be valid JSON, even where its shape is
  // wrong.
  auto parse = [](std::string_view text) { return *parse_json_body(text); };
  const Error kInvalid = Error::invalid("Invalid pairing request");
  struct Case {
    std::string body;
    std::optional<Error> error;
  };
  // A record may be an object or an array of its fields in order, so ["Studio"] is a client name
  // and [] leaves it out. A name of 80 letters passes and one of 81 gets its own message.
  const std::vector<Case> start_cases{
      {"{}", std::nullopt},
      {R"({"clientName":null})", std::nullopt},
      {R"({"clientName":")" + std::string(80, 'n') + "\"}", std::nullopt},
      {R"({"clientName":")" + std::string(81, 'n') + "\"}", Error::invalid("Client name too long")},
      {R"(["Studio"])", std::nullopt},
      {"[]", std::nullopt},
      {R"({"clientName":"a","other":1})", kInvalid},
      {R"({"clientName":5})", kInvalid},
      {R"(["a","b"])", kInvalid},
      {"null", kInvalid},
      {R"("name")", kInvalid},
  };
  for (const auto& c : start_cases) {
    SCOPED_TRACE(c.body);
    auto got = read_pairing_start(parse(c.body));
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got.has_value());
    }
  }
  const Error kInvalidPoll = Error::invalid("Invalid pairing result request");
  EXPECT_EQ(read_pairing_poll(parse(R"({"requestId":"abc"})")).value(), "abc");
  EXPECT_EQ(read_pairing_poll(parse(R"(["abc"])")).value(), "abc");
  // The request id is required, so {} and [] fail here although pairing start accepts both.
  for (std::string_view bad : {"{}", R"({"requestId":1})", R"({"requestId":"a","x":1})", "[]", R"(["a","b"])"}) {
    SCOPED_TRACE(std::string(bad));
    auto got = read_pairing_poll(parse(bad));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), kInvalidPoll);
  }
}

TEST(HttpRoutes, TranscriptionPathsGetTheLongerTimeout) {
  RouterSeams seams;
  // The longer limit goes by the prefix with its slash: "/transcribe/" gets 300 seconds even with
  // no file name, "/transcribe" the ordinary 125.
  EXPECT_EQ(handling_timeout(seams, "/transcribe/clip.mp4"), std::chrono::seconds(300));
  EXPECT_EQ(handling_timeout(seams, "/transcribe/"), std::chrono::seconds(300));
  EXPECT_EQ(handling_timeout(seams, "/transcribe"), std::chrono::seconds(125));
  EXPECT_EQ(handling_timeout(seams, "/status"), std::chrono::seconds(125));
}

}  // namespace
}  // namespace quillmoor::http::testing

namespace quillmoor::http::testing {
namespace {

TEST(HttpListeners, OnlyTheLoopbackAddressesListenAndBothServe) {
  TestServer server;
  const std::string port = std::to_string(server.port());
  // Prints the local address of each TCP listener on this port, sorted so that the IPv4 line comes
  // first. A listener on a wildcard address would change the text and fail the comparison.
  auto listening = quillmoor::testing::run_command("ss -ltnH 'sport = :" + port + "' | awk '{print $4}' | sort");
  const bool v6 = listening.out.find("[::1]") != std::string::npos;
  EXPECT_EQ(listening.out, (v6 ? "127.0.0.1:" + port + "\n[::1]:" + port + "\n" : "127.0.0.1:" + port + "\n"));
  // Placed after the comparison, so the IPv4 address is still checked where ::1 is absent.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const std::string token = server.pair(kOrigin);
  // The -g keeps curl from reading the brackets of [::1] as a range, and -i puts the headers in
  // the output for parse_answer.
  auto over_v6 = parse_answer(quillmoor::testing::run_command(
                                  "curl -s -i -g -H 'Origin: " + std::string(kOrigin) + "' -H 'x-tarnwick-token: " +
                                  token + "' 'http://[::1]:" + port + "/strandel-player/status'")
                                  .out);
  EXPECT_EQ(over_v6.status, 200);
  expect_five_headers(over_v6, kOrigin);
}

}  // namespace
}  // namespace quillmoor::http::testing
