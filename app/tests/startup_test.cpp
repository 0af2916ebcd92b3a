/*
 * Checks how the program starts, from two sides. The flag and companion lookups are called
 * directly, while settings and display failures are provoked by running the built executable under
 * env and reading its exit code and merged output. The last test starts a D-Bus daemon of its own
 * and waits until the wake-up call has given the accessibility bus an owner. That test changes the
 * environment of the test process itself, so the order of its steps matters.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "app_fixture.h"
#include "quillmoor/app/lifecycle.h"
#include "quillmoor/shell/accessibility.h"
#include "support/run_command.h"

namespace quillmoor::app::testing {
namespace {

const std::string kProgram = std::string(QUILLMOOR_BINARY_DIR) + "/app/tarnwick-quillmoor";

TEST(Startup, DevelopmentFlagIsExactlyOne) {
  EXPECT_TRUE(dev_flag("1"));
  // "01" and "1 " show that the whole string is compared: neither a number parse nor a prefix
  // match would refuse them.
  for (const char* value : {"true", "yes", "01", "1 ", "", "0"}) EXPECT_FALSE(dev_flag(value)) << value;
  EXPECT_FALSE(dev_flag(nullptr));
}

TEST(Startup, CompanionsBesideTheExecutable) {
  quillmoor::test::TempDir dir;
  const auto exe = dir.path() / "tarnwick-quillmoor";
  // ffmpeg alone is not enough for the tools folder.
  quillmoor::test::write_file(dir.path() / "ffmpeg", "");
  Config config;
  find_companions(config, exe);
  EXPECT_EQ(config.player_binary, dir.path() / "tarnwick-quillmoor-player");
  // The other three paths are filled in although no such files exist; only the ffmpeg folder
  // depends on what is there, and it needs ffprobe as well.
  EXPECT_FALSE(config.ffmpeg_dir);
  EXPECT_EQ(config.pictures_helper, dir.path() / "tarnwick-quillmoor-pictures");
  EXPECT_EQ(config.raw_binary, dir.path() / "dcraw_emu");

  quillmoor::test::write_file(dir.path() / "ffprobe", "");
  Config both;
  find_companions(both, exe);
  EXPECT_EQ(both.ffmpeg_dir, dir.path());

  // Paths the environment gave stay as they are.
  Config given;
  given.ffmpeg_dir = "/elsewhere";
  given.pictures_helper = "/missing/helper";
  given.raw_binary = "/missing/raw";
  // ffmpeg and ffprobe now both lie beside the executable, yet the given folder wins, and the
  // given paths are kept without a look at whether they exist.
  find_companions(given, exe);
  EXPECT_EQ(given.ffmpeg_dir, std::filesystem::path("/elsewhere"));
  EXPECT_EQ(given.pictures_helper, std::filesystem::path("/missing/helper"));
  EXPECT_EQ(given.raw_binary, std::filesystem::path("/missing/raw"));

  Config unknown;
  find_companions(unknown, std::nullopt);
  EXPECT_FALSE(unknown.player_binary);
}

TEST(Startup, SettingsFailuresEndWithCode101BeforeAnyWindow) {
  // No display either: these failures come before the window framework.
  auto no_home = quillmoor::testing::run_command("env -u HOME -u DISPLAY -u WAYLAND_DISPLAY '" + kProgram + "' 2>&1");
  EXPECT_EQ(no_home.exit_code, 101);
  // rfind with position 0 matches only at the start, so nothing may be printed before this
  // message.
  EXPECT_EQ(no_home.out.rfind("Quillmoor settings directory: ", 0), 0u) << no_home.out;
  EXPECT_NE(no_home.out.find("Missing app settings directory"), std::string::npos);

  quillmoor::test::TempDir home;
  const auto state = home.path() / ".local/share/Tarnwick Quillmoor/state.json";
  quillmoor::test::write_file(state, "{\"clients\": [");
  // XDG_DATA_HOME has to go, or it would take precedence over the .local/share folder where the
  // damaged file lies.
  auto damaged = quillmoor::testing::run_command("env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME HOME='" +
                                                 home.path().string() + "' '" + kProgram + "' 2>&1");
  EXPECT_EQ(damaged.exit_code, 101);
  EXPECT_EQ(damaged.out.rfind("Quillmoor settings could not be loaded: ", 0), 0u) << damaged.out;
  // The unreadable file must keep its bytes; a start that wrote defaults over it would lose the
  // user's data.
  EXPECT_EQ(quillmoor::test::read_file(state), "{\"clients\": [");
}

TEST(Startup, NoDisplayIsAFailureOfTheFramework) {
  quillmoor::test::TempDir home;
  // An empty data folder lets the settings load, so the missing display is what fails.
  auto run = quillmoor::testing::run_command("env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='" +
                                             home.path().string() + "/data' HOME='" + home.path().string() + "' '" +
                                             kProgram + "' 2>&1");
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_NE(run.out.find("Could not run Tarnwick Quillmoor: "), std::string::npos) << run.out;
}

TEST(Startup, TheAccessibilityBusIsAskedForWithoutWaiting) {
  // A session bus of the test's own; what it starts keeps its files here
  // and leaves the test's display alone.
  quillmoor::test::TempDir home;
  quillmoor::test::use_home(home.path());
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  // Done before the daemon starts, because the daemon and the services it launches inherit this
  // environment.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS"}) ::unsetenv(name);
  auto daemon = quillmoor::testing::run_command("dbus-daemon --session --fork --print-address=1 --print-pid=1");
  std::istringstream lines(daemon.out);
  std::string address;
  pid_t pid = 0;
  lines >> address >> pid;
  ASSERT_EQ(daemon.exit_code, 0) << daemon.out;
  // Also guards the kill below: a failed parse leaves pid at 0, and signalling 0 would hit the
  // test's whole process group.
  ASSERT_GT(pid, 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  shell::wake_accessibility_bus();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  g_dbus_connection_set_exit_on_close(bus, FALSE);  // the bus ends before the test does
  // No one else asks for it: the name gets its owner from the wake-up alone.
  auto owned = [&] {
    // NameHasOwner only asks and never launches the service, so polling cannot cause the result it
    // waits for. A failed call counts as not owned.
    GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner",
                                                   g_variant_new("(s)", "org.a11y.Bus"), G_VARIANT_TYPE("(b)"),
                                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean has = FALSE;
    if (answer) g_variant_get(answer, "(b)", &has);
    if (answer) g_variant_unref(answer);
    return has == TRUE;
  };
  // The limit only stops a launch that never comes.
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (!owned() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(owned());
  g_object_unref(bus);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(quillmoor::test::process_gone(pid));
}

}  // namespace
}  // namespace quillmoor::app::testing
