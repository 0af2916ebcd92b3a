/*
 * Draws the icons in code and runs the tray's menu. One glyph, held as alpha in a 44 x 44 buffer,
 * serves both the tray image and the larger application icon. The Tray constructor builds the
 * menu, writes the glyph to a PNG in a folder of this process and then creates the indicator from
 * that file's path; the destructor releases both objects and removes the folder. A click reaches
 * its handler through the id stored on the menu item.
 */
#include "quillmoor/shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <vector>

namespace quillmoor::shell {
namespace {

constexpr int kIconSize = 44;

// The tray glyph: a mirrored capital E with rounded outer corners, black,
// shaped by alpha alone.
std::vector<unsigned char> tray_pixels() {
  std::vector<unsigned char> rgba(kIconSize * kIconSize * 4, 0);
  // `right` and `bottom` are exclusive: the glyph spans columns 8 to 35 and rows 6 to 37.
  const int left = 8, right = 36, top = 6, bottom = 38, bar = 6, radius = 5;
  auto inside_rounded = [&](int x, int y) {
    // Centres of the corner arcs: x is 13 or 30, y is 11 or 32.
    const std::array<std::pair<int, int>, 4> corners{{{left + radius, top + radius},
                                                      {right - radius - 1, top + radius},
                                                      {left + radius, bottom - radius - 1},
                                                      {right - radius - 1, bottom - radius - 1}}};
    for (auto [cx, cy] : corners) {
      const bool beyond_x = (cx < kIconSize / 2) ? x < cx : x > cx;
      const bool beyond_y = (cy < kIconSize / 2) ? y < cy : y > cy;
      // Only pixels outward of a centre on both axes can be cut. At the top left, (8, 6) gives 25
      // + 25 = 50, above 25, and is dropped; (9, 8) gives 16 + 9 = 25 and stays.
      if (beyond_x && beyond_y && (x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) return false;
    }
    return true;
  };
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const bool spine = x >= right - bar;  // mirrored: the spine is on the right
      // The middle arm covers rows 19 to 24 and starts at column 12, four pixels short of the
      // other two.
      const bool arm = y < top + bar || y >= bottom - bar || (y >= 19 && y < 19 + bar && x >= left + 4);
      if ((spine || arm) && inside_rounded(x, y)) rgba[(y * kIconSize + x) * 4 + 3] = 255;
    }
  }
  return rgba;
}

// Writes the glyph where the indicator can read it; gives its folder.
std::string write_icon() {
  const char* runtime = g_get_user_runtime_dir();
  auto folder = std::filesystem::path(runtime ? runtime : g_get_tmp_dir()) /
                ("tarnwick-quillmoor-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Static because the pixbuf uses these bytes in place, without a copy or a free function.
  static std::vector<unsigned char> pixels = tray_pixels();
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                             kIconSize * 4, nullptr, nullptr);
  gdk_pixbuf_save(icon, (folder / "tarnwick-quillmoor-tray.png").c_str(), "png", nullptr, nullptr);
  g_object_unref(icon);
  return folder.string();
}

}  // namespace

GdkPixbuf* application_icon() {
  constexpr int kSize = 256, kRadius = 48;
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
  guchar* pixels = gdk_pixbuf_get_pixels(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  const std::vector<unsigned char> glyph = tray_pixels();
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      guchar* p = pixels + y * stride + x * 4;
      // The nearest point of the inner square, 48 to 207 on each axis. At (0, 0) the squared
      // distance is 4608, above 2304, so the pixel is transparent; at (100, 0) it is exactly 2304
      // and the pixel stays opaque.
      const int cx = x < kRadius ? kRadius : (x >= kSize - kRadius ? kSize - kRadius - 1 : x);
      const int cy = y < kRadius ? kRadius : (y >= kSize - kRadius ? kSize - kRadius - 1 : y);
      const bool square = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= kRadius * kRadius;
      // The glyph scaled up from the tray's 44 x 44 pixels.
      const int gx = x * kIconSize / kSize, gy = y * kIconSize / kSize;
      const bool mark = glyph[(gy * kIconSize + gx) * 4 + 3] != 0;
      const guchar shade = mark ? 255 : 0;
      p[0] = p[1] = p[2] = shade;
      p[3] = square ? 255 : 0;
    }
  }
  return icon;
}

bool tray_host_available() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool available = false;
  // Waits at most a second and does not start a watcher just to ask; with none running there is no
  // answer and the result is false.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  if (answer) {
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    // The property comes wrapped in a variant, so its type is checked before it is read as a
    // boolean.
    available = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(answer);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return available;
}

struct Tray::Impl {
  std::function<void()> on_open;
  std::function<void()> on_quit;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string icon_folder;
};

Tray::Tray(std::function<void()> on_open, std::function<void()> on_quit) : impl_(std::make_unique<Impl>()) {
  impl_->on_open = std::move(on_open);
  impl_->on_quit = std::move(on_quit);
  impl_->menu = gtk_menu_new();
  // Takes over the floating reference, so the menu lives at least until the destructor releases
  // it.
  g_object_ref_sink(impl_->menu);
  auto add = [this](const char* label, const char* id) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_object_set_data_full(G_OBJECT(item), "tray-id", g_strdup(id), g_free);
    // The handler keeps a raw pointer to this Tray, which can be neither copied nor moved.
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                       static_cast<Tray*>(data)->activate(
                           static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-id")));
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), item);
  };
  add("Tarnwick Quillmoor", "open");
  add("Quit", "quit");
  gtk_widget_show_all(impl_->menu);

  impl_->icon_folder = write_icon();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // An absolute icon file: no theme search path to set up for the host.
  const std::string icon_file = impl_->icon_folder + "/tarnwick-quillmoor-tray.png";
  impl_->indicator = app_indicator_new("tarnwick-quillmoor", icon_file.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(impl_->indicator, "Tarnwick Quillmoor");
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

Tray::~Tray() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu) g_object_unref(impl_->menu);
  std::error_code ec;
  if (!impl_->icon_folder.empty()) std::filesystem::remove_all(impl_->icon_folder, ec);
}

void Tray::activate(const std::string& id) const {
  // An empty handler is skipped.
  if (id == "quit" && impl_->on_quit) impl_->on_quit();
  if (id == "open" && impl_->on_open) impl_->on_open();
}

}  // namespace quillmoor::shell
