// The sound threads' priority under the limits a desktop sets: the probe
// raises a thread in a process of its own, with or without CAP_SYS_NICE and
// RLIMIT_RTPRIO / RLIMIT_NICE, beside a bus with a RealtimeKit or none.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "audio_test_support.h"
#include "quillmoor/audio/host/sdl_host.h"
#include "sound_servers.h"

namespace quillmoor::audio::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A bus of the test's own as the system bus, and on it, when asked, the
// RealtimeKit stand-in with its maximum priority and lowest nice level.
class SystemBus {
 public:
  SystemBus() {
    const auto started = capture("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    std::istringstream lines(started);
    lines >> address_ >> pid_;
  }
  ~SystemBus() {
    if (kit_ > 0) ::kill(kit_, SIGTERM);
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool ready() const { return !address_.empty() && pid_ > 0; }
  const std::string& address() const { return address_; }

  bool start_kit(int max_realtime, int min_nice) {
    const std::string script = std::string(QUILLMOOR_SOURCE_DIR) + "/quillmoor-audio/tests/realtime_kit.py";
    const std::string out = dir_.file("kit.out"), pid = dir_.file("kit.pid");
    run("DBUS_SYSTEM_BUS_ADDRESS='" + address_ + "' /usr/bin/python3 '" + script + "' " + std::to_string(max_realtime) + " " +
        std::to_string(min_nice) + " >'" + out + "' 2>'" + dir_.file("kit.log") + "' & echo $! >'" + pid + "'");
    const auto until = std::chrono::steady_clock::now() + sound_testing::kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (capture("cat '" + out + "'") == "ready") {
        kit_ = std::stoi(capture("cat '" + pid + "'"));
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string kit_log() { return capture("cat '" + dir_.file("kit.log") + "'"); }

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
  pid_t kit_ = -1;
};

// What the probe got, or the text of a limit it could not set (raising a
// hard limit takes CAP_SYS_RESOURCE, which a container may lack).
json probe(const std::string& bus, const std::string& args) {
  const std::string out =
      capture("DBUS_SYSTEM_BUS_ADDRESS='" + bus + "' '" + QUILLMOOR_PRIORITY_PROBE + "' " + args + " 2>&1");
  if (out.starts_with("cannot apply")) return out;
  return json::parse(out, nullptr, false);
}

TEST(ThreadPriority, RealTimeWhereAllowedElseTheLowestNiceElseUnchangedWithoutFailing) {
  ASSERT_EQ(::geteuid(), 0u) << "the cases drop privileges the test process must have";
  SystemBus none;  // a bus without RealtimeKit
  ASSERT_TRUE(none.ready());
  const std::string nowhere = "unix:path=/nonexistent/system_bus_socket";
  struct Case {
    std::string bus;
    std::string args;
    json expected;
  };
  const std::vector<Case> cases = {
      // The process may take real time itself: with the capability, or within RLIMIT_RTPRIO.
      {nowhere, "", {{"kind", "realtime"}, {"by", "scheduler"}, {"policy", "fifo"}, {"priority", 10}}},
      {nowhere, "--no-cap-sys-nice --rtprio 5",
       {{"kind", "realtime"}, {"by", "scheduler"}, {"policy", "fifo"}, {"priority", 5}}},
      // Neither: the lowest nice value RLIMIT_NICE allows (20 - 30).
      {nowhere, "--no-cap-sys-nice --rtprio 0 --nice-limit 30",
       {{"kind", "nice"}, {"by", "nice"}, {"policy", "other"}, {"nice", -10}}},
      // Nothing allowed, with no bus or a bus without RealtimeKit: the thread stays as it is.
      {nowhere, "--no-cap-sys-nice --rtprio 0 --nice-limit 0",
       {{"kind", "unchanged"}, {"policy", "other"}, {"nice", 0}}},
      {none.address(), "--no-cap-sys-nice --rtprio 0 --nice-limit 0",
       {{"kind", "unchanged"}, {"policy", "other"}, {"nice", 0}}},
  };
  int run_here = 0;
  for (const auto& c : cases) {
    const json got = probe(c.bus, c.args);
    if (got.is_string()) {
      std::printf("[ not here ] %s: %s\n", c.args.c_str(), got.get<std::string>().c_str());
      continue;
    }
    ++run_here;
    ASSERT_TRUE(got.is_object()) << c.args << ": " << got;
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(got[key], value) << c.args << ": " << got;
    if (c.expected["kind"] == "realtime") EXPECT_EQ(got["level"], got["priority"]) << got;
    if (c.expected["kind"] == "nice") EXPECT_EQ(got["level"], got["nice"]) << got;
  }
  // The privileged case and the refusals need no limit raised.
  EXPECT_GE(run_here, 3);
}

TEST(ThreadPriority, TheDesktopsRealtimeKitGrantsRealTimeOrItsNiceLevel) {
  {
    SystemBus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.start_kit(20, -11));
    const json got = probe(bus.address(), "--no-cap-sys-nice --rtprio 0 --nice-limit 0");
    EXPECT_EQ(got.value("kind", ""), "realtime") << got << bus.kit_log();
    EXPECT_EQ(got.value("by", ""), "rtkit") << got;
    EXPECT_EQ(got.value("policy", ""), "fifo") << got;
    EXPECT_EQ(got.value("priority", 0), 10) << got;
    // The kit asks that a runaway real-time thread be stopped within its limit.
    EXPECT_GT(got.value("rttime", 0), 0) << got;
    EXPECT_LE(got.value("rttime", 0), 200000) << got;
  }
  {
    // A kit that grants no real time (its maximum is 0) still gives its nice level.
    SystemBus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.start_kit(0, -11));
    const json got = probe(bus.address(), "--no-cap-sys-nice --rtprio 0 --nice-limit 0");
    EXPECT_EQ(got.value("kind", ""), "nice") << got << bus.kit_log();
    EXPECT_EQ(got.value("by", ""), "rtkit") << got;
    EXPECT_EQ(got.value("policy", ""), "other") << got;
    EXPECT_EQ(got.value("nice", 0), -11) << got;
  }
}

// The device's own callback thread is raised once the stream runs, by the
// stream rather than by the callback, which keeps being called.
TEST(ThreadPriority, ARunningOutputStreamsCallbackRunsInRealTime) {
  sound_testing::PulseServer server;
  ASSERT_TRUE(server.ready());
  auto host = host::make_sdl_host();
  ASSERT_TRUE(host);
  auto device = host->default_output_device();
  ASSERT_TRUE(device);
  std::atomic<int> policy{-1};
  std::atomic<long> calls{0};
  auto stream = device->build_output_stream(
      host::StreamParams{2, 48000, 256},
      [&](float* samples, std::size_t count) {
        std::fill(samples, samples + count, 0.0f);
        policy.store(::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, std::memory_order_relaxed);
        calls.fetch_add(1, std::memory_order_relaxed);
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  const auto until = std::chrono::steady_clock::now() + sound_testing::kPatience;
  while (policy.load() != SCHED_FIFO && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(policy.load(), SCHED_FIFO);
  const long before = calls.load();
  while (calls.load() < before + 10 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_GE(calls.load(), before + 10) << "the callback goes on at its new priority";
}

}  // namespace
}  // namespace quillmoor::audio::testing
