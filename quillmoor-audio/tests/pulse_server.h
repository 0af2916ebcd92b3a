#pragma once

// A private PulseAudio server, as the sound tests and the audio benches start
// it: a runtime folder of its own, nothing but the native socket, a null sink
// "tap" (whose monitor a recorder reads) and a null source "quiet", never
// exiting when idle. No test framework here, so that a bench can use it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"

namespace quillmoor::audio::sound_testing {

// A child process with explicit argv, its output in a file (its errors too,
// unless they have a file of their own); stopped with SIGTERM (then SIGKILL)
// and reaped when dropped.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& output, const std::string& errors = {})
      : pid_(quillmoor::testing::spawn(argv, output, errors)) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // False once the process has ended.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Ends the process at once, as a crash would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void stop() {
    using namespace std::chrono_literals;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sound clients of this process (pactl, parec, SDL) use the server
// whose runtime folder is `folder` from now on.
inline void use_sound_server_in(const std::filesystem::path& folder) {
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + (folder / "pulse/native").string()).c_str(), 1);
  ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
}

// Debian's PulseAudio in `folder`, which this process's clients use; its
// log in "pulseaudio.log" there.
class PulseProcess {
 public:
  enum class Start { answers, ended, silent };

  explicit PulseProcess(const std::filesystem::path& folder)
      : script_((folder / "default.pa").string()), log_((folder / "pulseaudio.log").string()) {
    use_sound_server_in(folder);
    std::ofstream(script_) << "load-module module-native-protocol-unix\n"
                              "load-module module-null-sink sink_name=tap\n"
                              "load-module module-null-source source_name=quiet\n"
                              "set-default-sink tap\n"
                              "set-default-source quiet\n";
  }

  // Starts a server (again, on the same socket, as a desktop does) and waits
  // until it answers `pactl info`, as long as it runs and at most `patience`.
  Start start(std::chrono::steady_clock::duration patience) {
    using namespace std::chrono_literals;
    server_ = Child({"pulseaudio", "-n", "-F", script_, "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                     "--disallow-exit", "--log-target=stderr"},
                    log_);
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      if (answers()) return Start::answers;
      if (!server_.running()) return Start::ended;
      std::this_thread::sleep_for(50ms);
    }
    return Start::silent;
  }
  static bool answers() { return std::system("pactl info >/dev/null 2>&1") == 0; }

  // The server ends at once, as when it crashes; its clients lose it.
  void kill() { server_.kill(); }
  void stop() { server_.stop(); }
  pid_t pid() const { return server_.pid(); }
  const std::string& log() const { return log_; }

 private:
  std::string script_;
  std::string log_;
  Child server_;
};

}  // namespace quillmoor::audio::sound_testing
