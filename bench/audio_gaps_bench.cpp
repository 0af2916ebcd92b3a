// Gaps in a steady tone played by an audio session through a PulseAudio
// server this program starts, while every core of the machine is kept busy.
// A gap is 1 ms or more below -40 dBFS inside the recorded tone (the server
// fills a late client's turn with silence). The server's threads run in real
// time, as a desktop's RealtimeKit gives them, so that what is measured is
// the session's own feeding. Prints the gaps per 3.5 s of tone for each
// buffer size, how the session's callback thread is scheduled, and the
// machine's load.
//
//   audio_gaps_bench [runs=5] [seconds=3.5]

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../quillmoor-audio/tests/pulse_server.h"
#include "bench_support.h"
#include "quillmoor/audio/mixer/mixer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmoor::audio::AudioMixer;
using quillmoor::audio::SessionConfig;
using quillmoor::audio::sound_testing::PulseProcess;

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gaps within the tone, from its first loud sample on, over `frames` frames.
std::optional<int> count_gaps(const std::string& raw, std::size_t frames) {
  const std::size_t n = raw.size() / 2;
  std::size_t first = 0;
  auto sample = [&](std::size_t i) {
    std::int16_t s;
    std::memcpy(&s, raw.data() + 2 * i, 2);
    return std::abs(int(s));
  };
  while (first < n && sample(first) <= 327) ++first;
  if (n < first + frames) return std::nullopt;
  int gaps = 0;
  std::size_t quiet = 0;
  for (std::size_t i = first; i < first + frames; ++i) {
    if (sample(i) > 327) {
      quiet = 0;
    } else if (++quiet == 48) {
      ++gaps;
    }
  }
  return gaps;
}

// Every thread of a process at the real-time priority a desktop gives its
// sound server; false when the kernel refuses.
bool realtime_server(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  bool all = true;
  for (const auto& entry : fs::directory_iterator(tasks)) {
    sched_param param{};
    param.sched_priority = 20;
    all = ::sched_setscheduler(std::stoi(entry.path().filename()), SCHED_RR, &param) == 0 && all;
  }
  return all;
}

// How this process's sound callback thread runs: SDL names it.
std::string callback_scheduling() {
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    if (read_all((entry.path() / "comm").string()).rfind("SDLAudioP", 0) != 0) continue;
    const pid_t tid = std::stoi(entry.path().filename());
    const int policy = ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    sched_param param{};
    ::sched_getparam(tid, &param);
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return (policy == SCHED_FIFO ? "fifo " + std::to_string(param.sched_priority)
            : policy == SCHED_RR ? "rr " + std::to_string(param.sched_priority)
                                 : "other") +
           ", nice " + std::to_string(nice);
  }
  return "not found";
}

double load1() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.5;
  const fs::path dir = bench::scratch_folder("gaps");
  ::setenv("HOME", dir.c_str(), 1);
  PulseProcess server(dir);
  if (server.start(60s) != PulseProcess::Start::answers) {
    std::fprintf(stderr, "the PulseAudio server did not start\n");
    return 1;
  }
  const bool server_realtime = realtime_server(server.pid());

  // Every core busy, at the session's own priority.
  std::atomic<bool> busy{true};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
    load.emplace_back([&] {
      volatile double x = 1;
      while (busy.load(std::memory_order_relaxed)) x = std::sqrt(x + 1);
    });
  std::this_thread::sleep_for(2s);

  std::printf("gaps per %.1f s of a steady tone, PulseAudio (%s), %zu busy threads\n", seconds,
              server_realtime ? "its threads SCHED_RR 20" : "its threads not real-time: refused", load.size());
  for (std::uint32_t frames : {256u, 1024u}) {
    std::vector<int> counts;
    for (int r = 0; r < runs; ++r) {
      AudioMixer mixer;
      auto id = mixer.create_session(frames == 256 ? SessionConfig{} : SessionConfig{std::nullopt, frames});
      if (!id) {
        std::fprintf(stderr, "no session: %s\n", id.error().c_str());
        break;
      }
      mixer.create_synth_track(*id, "tone", "wavetable");
      mixer.synth_note_on(*id, "tone", 69, 0.8);
      mixer.play(*id);
      const std::string raw = (dir / "monitor.raw").string();
      const pid_t parec = bench::spawn({"parec", "-d", "tap.monitor", "--format=s16le", "--rate=48000", "--channels=1", "--raw"},
                                       raw);
      std::optional<int> gaps;
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (!gaps && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        gaps = count_gaps(read_all(raw), std::size_t(seconds * 48000));
      }
      if (r == 0) std::printf("  %4u frames: callback thread %s\n", frames, callback_scheduling().c_str());
      stop(parec);
      mixer.destroy_session(*id);
      if (gaps) counts.push_back(*gaps);
    }
    std::sort(counts.begin(), counts.end());
    std::printf("  %4u frames%s: gaps", frames, frames == 256 ? " (default)" : "");
    for (int c : counts) std::printf(" %d", c);
    if (!counts.empty()) std::printf("  (median %d)", counts[counts.size() / 2]);
    std::printf("\n");
  }
  busy = false;
  for (auto& t : load) t.join();
  std::printf("load average (1 min) at the end: %.2f\n", load1());
  server.stop();
  fs::remove_all(dir);
  return 0;
}
