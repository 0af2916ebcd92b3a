#pragma once

#include <functional>
#include <memory>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace quillmoor::shell {

// The application icon: the mark in white on a black rounded square,
// 256 x 256 RGBA. The caller owns the reference.
GdkPixbuf* application_icon();

// Whether a status-notifier host runs on the session bus, so that a tray
// icon can be seen at all.
bool tray_host_available();

// The tray icon with its two-item menu: "open" and "quit".
class Tray {
 public:
  Tray(std::function<void()> on_open, std::function<void()> on_quit);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the handler of a menu item by its id; other ids are ignored.
  void activate(const std::string& id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoor::shell
