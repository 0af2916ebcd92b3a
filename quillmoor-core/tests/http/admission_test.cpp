#include <cstdio>
#include <future>
#include <latch>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/http_fixture.h"

#include "quillmoor/runtime/watched.h"

namespace quillmoor::http::testing {
namespace {
using namespace std::chrono_literals;

const std::string kBusy = R"({"code":"busy","error":"Too many requests"})";
const std::string kTimeout = R"({"code":"timeout","error":"Request timed out"})";

// Holds `count` requests in the gate by sending their heads and only the
// first byte of their bodies; they stay until the object goes.
class SlowBodies {
 public:
  SlowBodies(const TestServer& server, int count, const std::string& token) {
    const auto script = server.home() / "slow.py";
    quillmoor::test::write_file(script, R"(import socket, sys
port, count, origin, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("POST /api/configure HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n"
               "x-tarnwick-token: %s\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{"
               % (port, origin, token)).encode())
    held.append(s)
sys.stdin.read()
)");
    const std::string command = "/usr/bin/python3 " + script.string() + " " + std::to_string(server.port()) + " " +
                                std::to_string(count) + " " + kOrigin + " " + token;
    pipe_ = ::popen(command.c_str(), "w");
  }
  ~SlowBodies() {
    if (pipe_) ::pclose(pipe_);  // closes its input: the script lets go of its sockets
  }

 private:
  FILE* pipe_ = nullptr;
};

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(HttpAdmission, ThirtyTwoRequestsInFlightAcrossOriginsThenBusy) {
  CoreSeams seams;
  seams.recheck_interval = 1h;  // so only the answer's bump wakes a parked pick in time
  TestServer server(false, {}, seams);
  std::map<std::string, std::string> tokens;
  for (const auto& origin : kAllOrigins) tokens[origin] = server.pair(origin);

  // A parked folder pick and a parked file pick per origin, the rest of the
  // 32 permits held by slow bodies.
  const std::vector<std::string> kPickPaths{"/api/pick-folder", "/api/pick-files"};
  std::map<std::pair<std::string, std::string>, std::future<Answer>> picks;
  for (const auto& origin : kAllOrigins)
    for (const auto& path : kPickPaths)
      picks[{origin, path}] = std::async(std::launch::async, [&server, origin, path, token = tokens.at(origin)] {
        return server.curl("-X POST -H 'x-tarnwick-token: " + token + "'", path, origin);
      });
  const std::size_t parked = picks.size();
  ASSERT_TRUE(wait_for([&] { return server.core().request_permits().available() == 32 - parked; }));
  SlowBodies slow(server, 32 - static_cast<int>(parked), tokens[kOrigin]);
  ASSERT_TRUE(wait_for([&] { return server.core().request_permits().available() == 0; }));

  const std::string other = kAllOrigins[1];
  auto busy = server.get("/status", tokens[other], other);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, kBusy);
  expect_five_headers(busy, other);
  auto preflight = server.curl("-X OPTIONS -H 'Access-Control-Request-Method: POST' "
                               "-H 'Access-Control-Request-Headers: x-tarnwick-token'",
                               "/api/pick-folder", other);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(server.get("/status", "bad", other).body, R"({"code":"pairing_required","error":"Pairing required"})");

  // Parked picks answered in the core return at once, and their permits are free again.
  auto request_of = [&](const std::string& origin, bool folder) {
    // The window lists the parked requests with their origins.
    const auto snapshot = server.core().snapshot();
    for (const auto& request : snapshot[folder ? "folderRequests" : "fileRequests"])
      if (request["origin"] == origin) return request["id"].get<std::string>();
    return std::string();
  };
  const std::string kNoFolder = R"({"ok":false,"path":null})";
  const std::string kNoFiles = R"({"added":[],"count":0,"ok":false})";
  auto answer_and_collect = [&](const std::string& origin, const std::string& path) {
    const bool folder = path == "/api/pick-folder";
    const std::string id = request_of(origin, folder);
    auto answered = folder ? server.core().finish_folder_request(id) : server.core().finish_file_request(id, std::nullopt);
    EXPECT_TRUE(answered.has_value());
    auto& pick = picks.at({origin, path});
    ASSERT_EQ(pick.wait_for(60s), std::future_status::ready) << origin << path;
    auto a = pick.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, folder ? kNoFolder : kNoFiles);
    expect_five_headers(a, origin);
  };
  answer_and_collect(other, "/api/pick-folder");
  answer_and_collect(other, "/api/pick-files");
  ASSERT_TRUE(wait_for([&] { return server.core().request_permits().available() == 2; }));
  EXPECT_EQ(server.get("/status", tokens[other], other).status, 200);

  for (const auto& origin : kAllOrigins)
    if (origin != other)
      for (const auto& path : kPickPaths) answer_and_collect(origin, path);
}

TEST(HttpAdmission, TimedOutRequestAnswers408AndCommitsNothingAfterwards) {
  asio::thread_pool pool(1);
  RouterSeams seams;
  seams.timeout = 300ms;
  seams.blocking = pool.get_executor();
  TestServer server(false, seams);
  const std::string token = server.pair(kOrigin);
  // The pairing saved "state.json"; a later commit would rename a new file
  // over it.
  const auto state = server.data_dir() / "state.json";
  auto saved_file = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(state.c_str(), &st), 0);
    return std::make_pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1'000'000'000LL);
  };
  const auto saved_before = saved_file();
  const std::string configure = "-X POST -H 'x-tarnwick-token: " + token + "' -H 'content-type: application/json' -d '{}'";

  // The blocking pool is busy: the configuration waits behind that work and the gate gives up.
  std::latch release(1);
  asio::post(pool, [&release] { release.wait(); });
  const auto before = server.core().changes().value();
  auto timed_out = server.curl(configure, "/api/configure");
  EXPECT_EQ(timed_out.status, 408);
  EXPECT_EQ(timed_out.body, kTimeout);
  expect_five_headers(timed_out, kOrigin);
  EXPECT_EQ(server.core().request_permits().available(), 32u) << "the permit goes back with the 408";

  release.count_down();
  asio::post(pool, asio::use_future).wait();  // the abandoned configuration has run by now
  EXPECT_EQ(saved_file(), saved_before) << "a request answered 408 must not commit later";
  EXPECT_EQ(server.core().changes().value(), before);

  // The same request in time commits and answers (the usual time-out, which
  // a busy machine's save stays far within).
  TestServer in_time;
  const std::string in_time_token = in_time.pair(kOrigin);
  const auto in_time_before = in_time.core().changes().value();
  auto done = in_time.curl("-X POST -H 'x-tarnwick-token: " + in_time_token +
                               "' -H 'content-type: application/json' -d '{}'",
                           "/api/configure");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(std::filesystem::exists(in_time.data_dir() / "state.json"));
  EXPECT_EQ(in_time.core().changes().value(), in_time_before + 1);
}

TEST(HttpAdmission, SlowBodyRunsIntoTheTimeout) {
  RouterSeams seams;
  seams.timeout = 200ms;
  TestServer server(false, seams);
  const std::string token = server.pair(kOrigin);
  SlowBodies slow(server, 1, token);
  ASSERT_TRUE(wait_for([&] { return server.core().request_permits().available() == 31; }));
  EXPECT_TRUE(wait_for([&] { return server.core().request_permits().available() == 32; }))
      << "the time-out must free the permit of a body that never arrives";
}

}  // namespace
}  // namespace quillmoor::http::testing
