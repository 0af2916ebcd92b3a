#pragma once

// What the bench programs each need around their measurement: a scratch
// folder, commands timed as a whole, medians, children with their output in a
// file, the media tools where the app looks for them, and a core paired the
// way the window's approval leaves it.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../quillmoor-audio/tests/child_process.h"

namespace bench {

// A fresh folder under the temporary one, "qm-<name>-" and a unique ending.
inline std::filesystem::path scratch_folder(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("qm-" + name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

// Seconds a shell command line takes; the program ends when it fails.
inline double timed(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The middle value (the upper one of an even count).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The machine's one-minute load average, or -1 when it cannot be read.
inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return in ? load : -1;
}

// CPU seconds (user and system) of this process (RUSAGE_SELF) or of its
// children that have been waited for (RUSAGE_CHILDREN).
inline double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Rounds of two sides, the side that goes first changing every round, so
// that neither always meets the warmer caches or the quieter moment of a
// shared machine. Each call gets the round's index. The load average is
// kept before and after every round.
struct Alternation {
  std::vector<double> loads;

  template <class Ours, class Peer>
  void run(int rounds, Ours&& ours, Peer&& peer) {
    for (int r = 0; r < rounds; ++r) {
      loads.push_back(load_average());
      if (r % 2 == 0) {
        ours(r);
        peer(r);
      } else {
        peer(r);
        ours(r);
      }
    }
    loads.push_back(load_average());
  }
  double least_load() const { return loads.empty() ? -1 : *std::min_element(loads.begin(), loads.end()); }
  double most_load() const { return loads.empty() ? -1 : *std::max_element(loads.begin(), loads.end()); }
};

// "median (min–max over n rounds)" of `v`, with `digits` decimals.
inline std::string spread(const std::vector<double>& v, int digits = 2) {
  if (v.empty()) return "-";
  char text[160];
  std::snprintf(text, sizeof text, "%.*f (%.*f-%.*f over %zu rounds)", digits, median(v), digits,
                *std::min_element(v.begin(), v.end()), digits, *std::max_element(v.begin(), v.end()), v.size());
  return text;
}

// One line for a ratio of the rounds: its median and spread, its goal and
// the load the rounds ran under.
inline void print_ratio(const char* what, const std::vector<double>& ratios, const char* goal,
                        const Alternation& rounds) {
  std::printf("  %s: %s%s%s; load %.1f-%.1f\n", what, spread(ratios).c_str(), goal && *goal ? ", goal " : "",
              goal ? goal : "", rounds.least_load(), rounds.most_load());
  std::fflush(stdout);
}

// Starts `argv` (found on PATH) with no input, its output into `output` and
// its errors dropped; -1 when it cannot start.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
  return quillmoor::testing::spawn(argv, output, "/dev/null");
}

// `folder` made to hold the system's ffmpeg and ffprobe, as the app's tool
// folder does.
inline void link_media_tools(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink("/usr/bin/ffmpeg", folder / "ffmpeg");
  std::filesystem::create_symlink("/usr/bin/ffprobe", folder / "ffprobe");
}

// The token `origin` gets once the user approves its pairing request on
// `core` (a quillmoor::Core; a template, so programs that never pair need
// not see its header).
template <class Core>
std::string pair(Core& core, const std::string& origin) {
  auto request = core.request_pairing(origin);
  const std::string id = (*request)["requestId"];
  (void)core.decide_pairing(id, true);
  auto paired = core.pairing_result(origin, id, (*request)["pollSecret"].template get<std::string>());
  return (*paired)["token"].template get<std::string>();
}

}  // namespace bench
