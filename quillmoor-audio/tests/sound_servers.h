#pragma once

// Real sound stacks for tests, each started in a folder of its own and
// stopped with the fixture: an ALSA default that writes into a pipe the test
// reads, a PulseAudio server, and PipeWire with its PulseAudio server. Both
// servers play into a null sink "tap" whose monitor the test records, and
// record from a null source "quiet".

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pulse_server.h"

namespace quillmoor::audio::sound_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Longer than any wait a busy machine causes; a stack that has not answered
// by then is broken.
inline constexpr auto kPatience = 120s;

// A folder for one stack, removed afterwards.
class Folder {
 public:
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "qm-sound-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Runs a command line (our own fixed words and temporary paths only) and
// answers its exit code and output.
inline std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, out};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Samples of one channel of interleaved little-endian 16-bit audio.
inline std::vector<std::int16_t> channel_of(const std::string& bytes, int channels, int channel = 0) {
  std::vector<std::int16_t> out;
  const std::size_t frame = 2 * std::size_t(channels);
  out.reserve(bytes.size() / frame);
  for (std::size_t i = 0; i + frame <= bytes.size(); i += frame) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + i + 2 * std::size_t(channel), 2);
    out.push_back(s);
  }
  return out;
}

// The longest stretch of sound, where a stretch ends at 1 ms below -40 dBFS
// (a server fills the gaps of a late client with silence, and the client's
// samples then come late: many short gaps inside a stretch stretch the tone
// and lower its pitch). A tone of 200 Hz or more at -30 dBFS is never that
// long below the threshold.
inline std::pair<std::size_t, std::size_t> longest_sound(const std::vector<std::int16_t>& s, int rate) {
  const std::size_t gap = std::size_t(rate) / 1000;
  std::size_t best_from = 0, best_len = 0, from = 0, quiet = 0;
  bool in = false;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    const bool loud = i < s.size() && std::abs(int(s[i])) > 327;
    if (loud) {
      if (!in) from = i;
      in = true;
      quiet = 0;
    } else if (in && (++quiet >= gap || i == s.size())) {
      const std::size_t end = i + 1 - quiet;
      if (end - from > best_len) best_from = from, best_len = end - from;
      in = false;
    }
  }
  return {best_from, best_len};
}

// The strongest frequency of the longest stretch of sound, as sox's spectrum
// gives it, between its two strongest bins. Nothing when the stretch is
// shorter than sox's 4096-point window.
inline std::optional<double> sox_frequency(const std::vector<std::int16_t>& s, int rate, const fs::path& scratch) {
  const auto [from, len] = longest_sound(s, rate);
  if (len < 4096) return std::nullopt;
  const std::string raw = (scratch / "stretch.raw").string();
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.data() + from), std::streamsize(len * 2));
  }
  const auto [code, text] =
      shell("sox -t raw -r " + std::to_string(rate) + " -c 1 -e signed -b 16 -L '" + raw + "' -n stat -freq");
  EXPECT_EQ(code, 0) << text;
  std::map<double, double> power;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    double f = 0, p = 0;
    char rest = 0;
    if (std::sscanf(line.c_str(), "%lf %lf %c", &f, &p, &rest) == 2) power[f] += p;
  }
  if (power.size() < 3) return std::nullopt;
  auto peak = std::max_element(power.begin(), power.end(), [](auto& a, auto& b) { return a.second < b.second; });
  if (peak == power.begin() || std::next(peak) == power.end()) return peak->first;
  const auto below = std::prev(peak), above = std::next(peak);
  const double step = above->first - peak->first;
  const double m = std::sqrt(peak->second);
  if (above->second >= below->second) {
    const double a = std::sqrt(above->second);
    return peak->first + step * a / (a + m);
  }
  const double b = std::sqrt(below->second);
  return peak->first - step * b / (b + m);
}

// HOME and the XDG base folders of this process, all inside `home`: nothing
// a test starts reads or writes the user's own folders.
inline void use_home(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
}

// ALSA reads its configuration from this home from now on.
inline void use_alsa_config_of(const fs::path& home) {
  use_home(home);
  ::setenv("SDL_AUDIODRIVER", "alsa", 1);
  snd_config_update_free_global();
}

// The ALSA default of this process, made a 16-bit stereo stream at 44,100 Hz
// written into a pipe: the test reads what the device was given, at once and
// in full. ALSA lists no device for it, and SDL reports no format, as on a
// machine whose only sound is a plain ALSA card.
class AlsaPipe {
 public:
  static constexpr int kRate = 44100;
  static constexpr int kChannels = 2;

  AlsaPipe() {
    ::signal(SIGPIPE, SIG_IGN);
    fifo_ = folder_.file("device.raw");
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    std::ofstream(folder_.file(".asoundrc")) << "pcm.!default {\n"
                                                "  type plug\n"
                                                "  slave { pcm \"pipe\" format S16_LE rate "
                                             << kRate << " channels " << kChannels
                                             << " }\n"
                                                "}\n"
                                                "pcm.pipe {\n"
                                                "  type file\n"
                                                "  slave.pcm \"null\"\n"
                                                "  file \""
                                             << fifo_
                                             << "\"\n"
                                                "  format \"raw\"\n"
                                                "}\n";
    use_alsa_config_of(folder_.path());
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    reader_ = std::thread([this] { read(); });
  }
  ~AlsaPipe() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    reader_.join();
    ::close(stop_);
  }

  // Keeps the next `bytes` the device is given and answers them.
  std::string next(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    kept_.clear();
    wanted_ = bytes;
    const bool full = changed_.wait_for(lock, kPatience, [&] { return kept_.size() >= wanted_; });
    EXPECT_TRUE(full) << "the device was given " << kept_.size() << " of " << bytes << " bytes";
    wanted_ = 0;
    return kept_;
  }
  // Bytes the device was given since the pipe was made.
  std::size_t total() {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  // Each opening of the device opens the pipe again; between openings the
  // reader waits, so a device that opens is never left blocked.
  void read() {
    char buf[65536];
    for (;;) {
      const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
      bool reopen = false;
      while (!reopen) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) {
          ::close(fd);
          return;
        }
        for (;;) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n > 0) {
            std::lock_guard lock(mutex_);
            total_ += std::size_t(n);
            if (kept_.size() < wanted_) kept_.append(buf, std::min(std::size_t(n), wanted_ - kept_.size()));
            changed_.notify_all();
            continue;
          }
          if (n == 0) reopen = true;  // the device closed
          break;
        }
      }
      ::close(fd);
    }
  }

  Folder folder_;
  std::string fifo_;
  int stop_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string kept_;
  std::size_t wanted_ = 0;
  std::size_t total_ = 0;
  std::thread reader_;
};

// What both servers share: the runtime folder, the client's environment,
// the readiness check and the monitor recording.
class SoundServer {
 public:
  SoundServer() {
    use_sound_server_in(folder_.path());
    use_home(folder_.path());
  }
  virtual ~SoundServer() = default;

  // Runs pactl against this server.
  std::pair<int, std::string> pactl(const std::string& args) const { return shell("pactl " + args); }

  // Waits until `ready` holds, as long as every named process runs.
  template <typename Ready>
  bool wait_until(Ready ready, std::vector<Child*> processes, const std::string& log) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      for (auto* p : processes) {
        if (!p->running()) {
          ADD_FAILURE() << "a sound server process ended:\n" << read_text(log);
          return false;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the sound server did not answer:\n" << read_text(log);
    return false;
  }

  // Records the sink's monitor as 16-bit mono at 48,000 Hz until it holds
  // `seconds` of sound without a gap, or the patience runs out; answers
  // what it recorded. `meanwhile` runs between looks.
  std::vector<std::int16_t> record_tone(double seconds, const std::function<void()>& meanwhile = {}) {
    const std::string raw = folder_.file("monitor.raw");
    Child parec({"parec", "-d", "tap.monitor", "--format=s16le", "--rate=48000", "--channels=1", "--raw"}, raw,
                folder_.file("parec.log"));
    EXPECT_TRUE(parec.started());
    std::vector<std::int16_t> samples;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (meanwhile) meanwhile();
      std::this_thread::sleep_for(50ms);
      samples = channel_of(read_text(raw), 1);
      if (longest_sound(samples, 48000).second >= std::size_t(seconds * 48000)) break;
      if (!parec.running()) {
        ADD_FAILURE() << "parec ended: " << read_text(folder_.file("parec.log"));
        break;
      }
    }
    return samples;
  }

  const Folder& folder() const { return folder_; }

 protected:
  bool answers() const { return pactl("info").first == 0; }

  Folder folder_;
};

// Debian's PulseAudio (pulse_server.h).
class PulseServer : public SoundServer {
 public:
  PulseServer() { ready_ = start(); }
  ~PulseServer() override { server_.stop(); }
  bool ready() const { return ready_; }

  // The server ends at once, as when it crashes; its clients lose it.
  void kill() { server_.kill(); }
  // A new server on the same socket, as a desktop starts one again.
  bool start() {
    switch (server_.start(kPatience)) {
      case PulseProcess::Start::answers:
        return true;
      case PulseProcess::Start::ended:
        ADD_FAILURE() << "a sound server process ended:\n" << read_text(server_.log());
        return false;
      case PulseProcess::Start::silent:
        break;
    }
    ADD_FAILURE() << "the sound server did not answer:\n" << read_text(server_.log());
    return false;
  }

 private:
  PulseProcess server_{folder_.path()};
  bool ready_ = false;
};

// PipeWire with its PulseAudio server and session manager on a bus of their
// own; the null sink and source are made through the PulseAudio side. Ready
// once the session manager has taken the sink as the default.
class PipeWireServer : public SoundServer {
 public:
  PipeWireServer() {
    log_ = folder_.file("pipewire.log");
    const std::string bus = folder_.file("bus");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    dbus_ = Child({"dbus-daemon", "--session", "--address=unix:path=" + bus, "--nofork", "--nopidfile"},
                  folder_.file("dbus.log"));
    ready_ = dbus_.started() && wait_until([&] { return fs::exists(bus); }, {&dbus_}, folder_.file("dbus.log"));
    if (!ready_) return;
    pipewire_ = Child({"pipewire"}, log_);
    ready_ = wait_until([&] { return fs::exists(folder_.path() / "pipewire-0"); }, {&pipewire_}, log_);
    if (!ready_) return;
    pulse_ = Child({"pipewire-pulse"}, folder_.file("pipewire-pulse.log"));
    manager_ = Child({"wireplumber"}, folder_.file("wireplumber.log"));
    ready_ = wait_until([&] { return answers(); }, {&pipewire_, &pulse_, &manager_}, folder_.file("pipewire-pulse.log"));
    if (!ready_) return;
    ready_ = pactl("load-module module-null-sink sink_name=tap").first == 0 &&
             pactl("load-module module-null-sink media.class=Audio/Source/Virtual sink_name=quiet").first == 0;
    EXPECT_TRUE(ready_) << read_text(folder_.file("pipewire-pulse.log"));
    if (!ready_) return;
    ready_ = wait_until([&] { return pactl("get-default-sink").second == "tap\n"; }, {&pipewire_, &pulse_, &manager_},
                        folder_.file("wireplumber.log"));
  }
  ~PipeWireServer() override {
    manager_.stop();
    pulse_.stop();
    pipewire_.stop();
    dbus_.stop();
  }
  bool ready() const { return ready_; }

 private:
  std::string log_;
  Child dbus_, pipewire_, pulse_, manager_;
  bool ready_ = false;
};

}  // namespace quillmoor::audio::sound_testing
