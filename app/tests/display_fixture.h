#pragma once

// An Xvfb display of the test's own, a fresh HOME for the web view's files
// and no session bus (or, asked for, a session bus of the test's own, on
// which the accessibility bus starts), then GTK on it.

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "hang_limit.h"
#include "support/run_command.h"
#include "support/test_support.h"
#include "support/x_server.h"

namespace quillmoor::app::testing {

class Display {
 public:
  explicit Display(bool session_bus = false) {
    if (!server_.ready()) std::abort();
    ::setenv("DISPLAY", server_.name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("NO_AT_BRIDGE");
    // As the program does without a session bus: the settings store would stall the panels.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    const auto home = home_.path().string();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    if (session_bus) {
      // What the bus starts (the accessibility bus and its registry) keeps
      // its files in this HOME and ends with the bus.
      auto daemon = quillmoor::testing::run_command("dbus-daemon --session --fork --print-address=1 --print-pid=1");
      std::istringstream lines(daemon.out);
      std::string address;
      lines >> address >> bus_pid_;
      if (daemon.exit_code != 0 || address.empty() || bus_pid_ <= 0) std::abort();
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ready_ = gtk_init_check(nullptr, nullptr);
    // The test's thread owns the main loop's context for the whole test, as
    // gtk_main() does in the program: work another thread posts to the main
    // loop then waits for this thread, and never runs on the poster's thread
    // while this one sleeps between iterations.
    owner_ = ready_ && g_main_context_acquire(nullptr);
  }
  ~Display() {
    if (owner_) g_main_context_release(nullptr);
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }
  bool ready() const { return ready_ && owner_; }

 private:
  quillmoor::testing::XServer server_;
  quillmoor::test::TempDir home_;
  pid_t bus_pid_ = -1;
  bool ready_ = false;
  bool owner_ = false;
};

// Runs the main loop until `done` or the time runs out; false on time-out.
// The usual limit only stops a test that would hang: a busy machine starts
// web views and display servers slowly.
template <class F>
bool spin_until(F done, std::chrono::milliseconds limit = kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

}  // namespace quillmoor::app::testing
