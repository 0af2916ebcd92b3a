#pragma once

// A GTK window holding a web view that shows the app's embedded page, with
// the navigation rule, close interception and the page's command channel.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmoor/app/app_state.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quillmoor::shell {

struct WindowOptions {
  std::string label = "main";
  std::string title;
  int width = 540;
  int height = 740;
  int min_width = 420;
  int min_height = 480;
  std::string url = "tarnwick://localhost/index.html";
};

// Receives every admitted call of the page; must reply exactly once, from
// any thread.
using CommandHandler = std::function<void(std::string_view name, const nlohmann::json& args, app::Reply reply)>;

class Window {
 public:
  // Builds the window and its web view without loading or showing them; GTK
  // must be initialised, main thread only.
  Window(WindowOptions options, CommandHandler handler, std::function<void()> on_close_request);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Makes the web view, loads the page and shows the window (once): the
  // web engine is loaded and its display, GL and processes start here.
  // Throws std::runtime_error when the engine cannot be loaded.
  void open();
  void show();
  void hide();
  void focus();
  // Brings the window before the user without taking the keyboard: shows
  // it when hidden, raises it, and marks it urgent until it is active.
  void call_attention();
  bool visible() const;
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Registers the app's scheme on the default web context; once per process.
void register_asset_scheme();

}  // namespace quillmoor::shell
