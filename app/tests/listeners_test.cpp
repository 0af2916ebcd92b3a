#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "../../quillmoor-audio/tests/pulse_server.h"
#include "app_fixture.h"
#include "support/free_port.h"
#include "support/audio_page.h"
#include "quillmoor/app/lifecycle.h"
#include "quillmoor/audio_service/service.h"
#include "quillmoor/grants/staged_write.h"
#include "quillmoor/http/server.h"
#include "support/run_command.h"

namespace quillmoor::app::testing {
namespace {

using nlohmann::json;
using quillmoor::test::free_port;

json wait_for_service(const ServiceState& service, const std::function<bool(const json&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (!done(service.get()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return service.get();
}

TEST_F(AppTest, ListenersServeBothPortsAndReportRunning) {
  ListenerPorts ports{free_port(), free_port()};
  start_listeners(runtime.get_executor(), *core, service, ports);
  auto status = wait_for_service(service, [](const json& s) { return s["running"] == true; });
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_FALSE(status.contains("playerError"));
  // The API's gate answers: a caller without a token is refused in its form.
  auto api = quillmoor::testing::run_command("curl -s -H 'Origin: http://localhost:5173' http://127.0.0.1:" +
                                             std::to_string(ports.api) + "/status");
  EXPECT_EQ(api.out, Error::pairing_required().json());
  auto player = quillmoor::testing::run_command("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                                std::to_string(ports.player) + "/");
  EXPECT_NE(player.out, "000");
}

TEST_F(AppTest, BusyPortsAreReportedWithTheirTexts) {
  // Another instance holds both ports.
  boost::asio::io_context other;
  auto api = http::bind_port(other.get_executor(), 0);
  auto player = http::bind_port(other.get_executor(), 0);
  ASSERT_TRUE(api && player);
  ListenerPorts ports{api->v4.local_endpoint().port(), player->v4.local_endpoint().port()};
  start_listeners(runtime.get_executor(), *core, service, ports);
  auto status = wait_for_service(service, [](const json& s) { return s["error"] != nullptr && s.contains("playerError"); });
  EXPECT_EQ(status, (json{{"error", "Could not bind loopback port 3466. Close the other Quillmoor instance."},
                          {"ipv6", false},
                          {"playerError", "Could not bind player port 3467"},
                          {"running", false}}));
}

TEST_F(AppTest, OnlyThePlayerPortBusyLeavesTheApiRunning) {
  boost::asio::io_context other;
  auto player = http::bind_port(other.get_executor(), 0);
  ASSERT_TRUE(player);
  ListenerPorts ports{free_port(), player->v4.local_endpoint().port()};
  start_listeners(runtime.get_executor(), *core, service, ports);
  auto status = wait_for_service(service, [](const json& s) { return s["running"] == true && s.contains("playerError"); });
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["playerError"], "Could not bind player port 3467");
}

TEST_F(AppTest, QuitWaitsForARunningAudioSessionToEndAndNoLonger) {
  auto session = core->audio().session_permit.try_acquire();
  ASSERT_TRUE(session);
  // The session ends once it sees the stop signal.
  auto watcher = core->audio().stop.watch([&] { session.reset(); });
  auto started = std::chrono::steady_clock::now();
  stop_sessions(*core, QuitSeams{std::chrono::seconds(30), std::chrono::milliseconds(5)});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(session);

  // A session that never ends holds the quit for the grace time only.
  auto stuck = core->audio().session_permit.try_acquire();
  ASSERT_TRUE(stuck);
  watcher.reset();
  started = std::chrono::steady_clock::now();
  stop_sessions(*core, QuitSeams{std::chrono::milliseconds(100), std::chrono::milliseconds(5)});
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST_F(AppTest, QuitEndsChildProgramsThatAreLeft) {
  // A child in its own process group, like the media tools and the player.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  stop_sessions(*core, QuitSeams{std::chrono::milliseconds(50), std::chrono::milliseconds(5)});
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(AppTest, QuitRemovesTheFileOfAWriteNotYetCommitted) {
  const std::string site = quillmoor::test::kDevA;
  paired(site);
  const auto folder = make_folder("Takes");
  ASSERT_TRUE(core->grant_folder(site, folder, true));
  auto grant = core->active_grant(site);
  ASSERT_TRUE(grant);
  auto written = grant->stage_upload("take.wav", "RIFF");
  ASSERT_TRUE(written);
  auto done = grant->stage_upload("done.wav", "RIFF");
  ASSERT_TRUE(done);
  ASSERT_TRUE(std::move(*done)());
  // The program ends without unwinding the thread that holds `written`.
  stop_sessions(*core, QuitSeams{std::chrono::milliseconds(50), std::chrono::milliseconds(5), [] {}});
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"done.wav"});
}

// The user quits while a page plays through its audio socket: the quit waits
// until the socket's worker has ended, its engine's stream on the sound
// server closed, and the page is told that audio stopped.
TEST_F(AppTest, QuitWithAPagePlayingWaitsForItsAudioWorker) {
  namespace st = quillmoor::audio::sound_testing;
  st::PulseProcess pulse(home.path());
  ASSERT_EQ(pulse.start(kHangLimit), st::PulseProcess::Start::answers) << st::read_text(pulse.log());
  ListenerPorts ports{free_port(), free_port()};
  // The connections run on the runtime, which outlives them as it does in
  // the app; loops of the test's own would go before the accept that uses them.
  start_listeners(runtime.get_executor(), *core, service, ports);
  wait_for_service(service, [](const json& s) { return s["running"] == true; });
  const std::string site = quillmoor::test::kDevA;
  const std::string token = pair(site);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ports.api) + "/audio/ws";
  quillmoor::test::AudioPage page(home.path(), url, site, token, quillmoor::test::AudioPage::kPlayNote);
  ASSERT_TRUE(page.started());
  ASSERT_EQ(page.line(), "playing\n");
  EXPECT_EQ(core->audio().workers.running(), 1u);
  EXPECT_NE(quillmoor::testing::run_command("pactl list short sink-inputs").out, "");

  // The test's own children (the sound server, the page) stay.
  stop_sessions(*core, QuitSeams{kHangLimit, std::chrono::milliseconds(5), [] {}});
  EXPECT_EQ(core->audio().workers.running(), 0u);
  EXPECT_EQ(quillmoor::testing::run_command("pactl list short sink-inputs").out, "");
  EXPECT_EQ(page.line(), "close 1000\n");
  EXPECT_EQ(page.wait(), 0);
}

}  // namespace
}  // namespace quillmoor::app::testing
