#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmoor/link/frame.h"
#include "support/test_support.h"

// Starts a player on one end of a socket pair (its standard input and
// output) and speaks the app's side of the link on the other, the way the
// app's session does. Standard error is collected for the test to read.
namespace player::testing {

using nlohmann::json;

class Driver {
 public:
  struct Options {
    std::string program = PLAYER_PROGRAM;
    std::vector<std::string> args = {"--quillmoor-ipc"};
    // Variables set (a value) or removed (nothing) on top of the test's own
    // environment. By default the player runs on the offscreen video driver
    // with the session folder as media root, working directory and home of
    // "output.mp4".
    std::map<std::string, std::optional<std::string>> env;
  };

  static Options with_args(std::vector<std::string> args) {
    Options o;
    o.args = std::move(args);
    return o;
  }
  static Options with_env(std::map<std::string, std::optional<std::string>> env) {
    Options o;
    o.env = std::move(env);
    return o;
  }

  Driver() : Driver(Options{}) {}
  explicit Driver(Options options);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  // Kills a player still running.
  ~Driver();

  pid_t pid() const { return pid_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Writing, as the app does. False when the player has gone.
  bool send(const json& message);
  bool send_frame(quillmoor::link::Kind kind, std::string_view body);
  bool send_packet(const json& header, std::string_view payload);
  bool send_bytes(std::string_view bytes);
  // No more input: the player's standard input ends.
  void close_input();
  // The app stops reading: the player's writes fail from now on.
  void close_output();

  // The next frame from the player; nothing once its output ends.
  std::optional<quillmoor::link::Frame> read();
  // The next text message, parsed; binary packets are skipped.
  std::optional<json> next_text();
  // Text messages until one of this type, which is returned; the others are
  // appended to `skipped` when given.
  std::optional<json> wait_for(std::string_view type, std::vector<json>* skipped = nullptr);

  // Waits for the process to end: its exit code, or 128 + the signal.
  int wait_exit();
  // Blocks until standard error holds `text` (true) or closes without it.
  bool wait_stderr(std::string_view text);
  std::string stderr_text();

 private:
  quillmoor::test::TempDir folder_;
  int link_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread stderr_reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stderr_;
  bool stderr_closed_ = false;
};

// A project document of `seconds` length on one video track (a placeholder
// clip), at this frame rate.
json project(double seconds, double fps, const json& extra = json::object());

}  // namespace player::testing
