#include "quillmoor/shell/accessibility.h"

#include <atk-bridge.h>
#include <gio/gio.h>

#include <cstdlib>

namespace quillmoor::shell {
namespace {
// The bridge was held back while GTK started, and the environment still says so.
bool held = false;
bool in_environment = false;
}  // namespace

void wake_accessibility_bus() {
  if (std::getenv("NO_AT_BRIDGE") || std::getenv("AT_SPI_BUS_ADDRESS")) return;
  // Kept for the process: the tray asks the same connection next.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_call(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        if (GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
          g_variant_unref(answer);
        }
      },
      nullptr);
}

void hold_accessibility_bridge() {
  if (held || std::getenv("NO_AT_BRIDGE")) return;
  ::setenv("NO_AT_BRIDGE", "1", 1);
  held = in_environment = true;
}

void release_accessibility_bridge() {
  if (in_environment) ::unsetenv("NO_AT_BRIDGE");
  in_environment = false;
}

void start_accessibility_bridge() {
  if (!held) return;
  release_accessibility_bridge();
  held = false;
  atk_bridge_adaptor_init(nullptr, nullptr);
}

}  // namespace quillmoor::shell
