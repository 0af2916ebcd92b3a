#pragma once

// The running app: the window "main" and the tray, wired to the commands,
// the close rule and the quit sequence.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "quillmoor/app/app_state.h"
#include "quillmoor/app/lifecycle.h"
#include "quillmoor/shell/tray.h"
#include "quillmoor/shell/window.h"

namespace quillmoor::app {

// Seams for tests; production uses the defaults.
struct ShellSeams {
  // Ends the program with the code; the default ends the process.
  std::function<void(int)> exit;
  // Whether a tray can be seen; the default asks the session bus.
  std::optional<bool> tray_host;
  QuitSeams quit;
  // The listener ports; nothing starts no listeners.
  std::optional<ListenerPorts> listen = ListenerPorts{};
};

class AppShell {
 public:
  // Builds the window, starts the player and API listeners, then builds the
  // tray; GTK must be initialised, main thread only.
  explicit AppShell(AppState state, ShellSeams seams = {});
  ~AppShell();
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;

  // The window's close button: hides the window, or quits when no tray can
  // bring it back.
  void close_requested();
  // A tray menu item by id: "open" or "quit".
  void tray_item(const std::string& id);

  shell::Window& window() { return *window_; }
  const AppState& state() const { return state_; }

 private:
  void quit();
  // Calls the user to the window when a request that waits for them is new.
  void look_for_requests();
  AppState state_;
  ShellSeams seams_;
  bool tray_host_ = false;
  std::unique_ptr<shell::Window> window_;
  std::unique_ptr<shell::Tray> tray_;
  std::set<std::string> requests_seen_;
  unsigned request_timer_ = 0;
};

// The whole program: start-up, the event loop, and the exit codes.
int run_program();

}  // namespace quillmoor::app
