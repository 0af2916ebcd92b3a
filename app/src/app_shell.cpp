#include "quillmoor/app/app_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "quillmoor/http/server.h"

#include "quillmoor/shell/accessibility.h"
#include "quillmoor/shell/assets.h"
#include "quillmoor/shell/permissions.h"

namespace quillmoor::app {
namespace {

void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// The requests of a snapshot that wait for the user, each by kind and id.
std::set<std::string> waiting_requests(const nlohmann::json& snapshot) {
  std::set<std::string> keys;
  auto add = [&](const char* kind, const nlohmann::json& entry) {
    if (entry.is_object() && entry.contains("id")) keys.insert(kind + entry["id"].dump());
  };
  for (const char* list : {"pairings", "folderRequests", "fileRequests"}) {
    const auto found = snapshot.find(list);
    if (found == snapshot.end() || !found->is_array()) continue;
    for (const auto& entry : *found) add(list, entry);
  }
  if (const auto audio = snapshot.find("audio"); audio != snapshot.end() && audio->is_object())
    if (const auto request = audio->find("request"); request != audio->end()) add("microphone", *request);
  return keys;
}

// Often enough that a prompt is seen at once, seldom enough to cost nothing.
constexpr unsigned kRequestCheckMs = 500;

}  // namespace

AppShell::AppShell(AppState state, ShellSeams seams) : state_(std::move(state)), seams_(std::move(seams)) {
  if (!seams_.exit) seams_.exit = end_process;
  shell::WindowOptions options;
  options.label = std::string(shell::kMainWindow);
  options.title = std::string(kProductName);
  options.url = std::string(shell::kStartUrl);
  AppState commands = state_;
  window_ = std::make_unique<shell::Window>(
      std::move(options),
      [commands](std::string_view name, const nlohmann::json& args, Reply reply) {
        run_command(commands, name, args, std::move(reply));
      },
      [this] { close_requested(); });
  // The listeners bind while the web view starts its processes and the
  // display's GL, which take most of the start.
  if (seams_.listen) start_listeners(state_.executors.runtime, state_.core, state_.service, *seams_.listen,
                                     state_.executors.connections);
  // Before the web view is made, as when GTK brought it up.
  shell::start_accessibility_bridge();
  window_->open();
  // A question to the session bus: asked once the listeners are on their way.
  tray_host_ = seams_.tray_host ? *seams_.tray_host : shell::tray_host_available();
  tray_ = std::make_unique<shell::Tray>([this] { tray_item("open"); }, [this] { tray_item("quit"); });
  // What waits already is on the window just shown.
  requests_seen_ = waiting_requests(state_.core.snapshot());
  request_timer_ = g_timeout_add(kRequestCheckMs, +[](gpointer self) -> gboolean {
    static_cast<AppShell*>(self)->look_for_requests();
    return G_SOURCE_CONTINUE;
  }, this);
}

AppShell::~AppShell() {
  if (request_timer_ != 0) g_source_remove(request_timer_);
}

void AppShell::look_for_requests() {
  auto now = waiting_requests(state_.core.snapshot());
  const bool fresh = std::ranges::any_of(now, [&](const std::string& key) { return !requests_seen_.contains(key); });
  requests_seen_ = std::move(now);
  if (fresh) window_->call_attention();
}

void AppShell::close_requested() {
  if (!tray_host_) return quit();
  window_->hide();
}

void AppShell::tray_item(const std::string& id) {
  if (id == "quit") return quit();
  if (id == "open") {
    window_->show();
    window_->focus();
  }
}

void AppShell::quit() {
  stop_sessions(state_.core, seams_.quit);
  seams_.exit(0);
}

namespace {

// The fixed application context, built on its own thread with a large stack.
struct AppContext {
  std::string product;
  std::string version;
  std::string identifier;
  std::string policy;
};

AppContext make_context() {
  return {std::string(kProductName), std::string(Core::kVersion), "app.tarnwick.quillmoor",
          shell::content_security_policy()};
}

std::expected<AppContext, std::string> build_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  struct Job {
    std::optional<AppContext> context;
  } job;
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        static_cast<Job*>(data)->context = make_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (!job.context) return std::unexpected(std::string("The generated context failed during creation"));
  return std::move(*job.context);
}

}  // namespace

int run_program() {
  // A child that stops reading its input must fail its own run, not end the app.
  std::signal(SIGPIPE, SIG_IGN);
  // GTK probes the display's GL as it opens it, loading the GL driver: a
  // fifth of a second of CPU with a software one, before any listener. Nothing
  // in this process draws with GTK's GL (the web engine renders the page in
  // its own process and paints the buffers it hands over without it), so the
  // probe is left out.
  // Set before any thread starts; children inherit it and none draws with GTK's
  // GL either.
  if (!std::getenv("GDK_GL")) ::setenv("GDK_GL", "disable", 1);
  auto dir = settings_dir();
  if (!dir) {
    std::cerr << "Quillmoor settings directory: " << dir.error() << "\n";
    return 101;
  }
  Config config = Config::create(*dir, dev_flag(std::getenv("QUILLMOOR_DEV")));
  find_companions(config, executable_path());
  auto core = Core::open(std::move(config));
  if (!core) {
    std::cerr << "Quillmoor settings could not be loaded: " << core.error().diagnostic() << "\n";
    return 101;
  }
  ServiceState service;
  auto context = build_context();
  if (!context) {
    std::cerr << context.error() << "\n";
    return 101;
  }
  // Without a session bus the desktop settings store cannot be reached and
  // its client stalls the file panels; keep settings in memory instead.
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  const bool session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ||
                           (runtime_dir && std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus"));
  if (!session_bus && !std::getenv("GSETTINGS_BACKEND")) ::setenv("GSETTINGS_BACKEND", "memory", 1);
  // The accessibility bridge waits for the accessibility bus; let that bus
  // start while the display opens, and bring the bridge up once the
  // listeners are on their way (the shell does), not as GTK starts.
  if (session_bus) shell::wake_accessibility_bus();
  shell::hold_accessibility_bridge();
  g_set_prgname("tarnwick-quillmoor");
  g_set_application_name(context->product.c_str());
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::cerr << "Could not run Tarnwick Quillmoor: " << (error ? error->message : "cannot open the display")
              << "\n";
    g_clear_error(&error);
    return 101;
  }
  shell::release_accessibility_bridge();

  // The asynchronous runtime and its blocking pool live as long as the process.
  static boost::asio::thread_pool runtime(std::max(2u, std::thread::hardware_concurrency()));
  static boost::asio::thread_pool blocking(8);
  static http::Loops connections(http::loops_for_this_machine());
  AppState state{*core, service, Updates{}, shell::platform_dialogs(),
                 Executors{runtime.get_executor(), blocking.get_executor(), &connections}};

  disable_without_key(state.updates);

  std::unique_ptr<AppShell> app;
  // A request to end the process takes the tray's quit path, so sessions end
  // and no child program outlives the app. Installed before the shell starts
  // listening, so a request that comes as soon as the API answers is not lost;
  // it is handled once the main loop runs, when the shell exists.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          if (auto& shell = *static_cast<std::unique_ptr<AppShell>*>(data)) shell->tray_item("quit");
          return G_SOURCE_REMOVE;
        },
        &app);
  }
  try {
    app = std::make_unique<AppShell>(state);
  } catch (const std::exception& e) {
    std::cerr << "Failed to setup app: " << e.what() << "\n";
    return 1;
  }
  // The icon's pixels reach the display server in one large request that
  // the listeners need not wait for; later windows take it as the default.
  GdkPixbuf* icon = shell::application_icon();
  gtk_window_set_icon(app->window().gtk_window(), icon);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  start_automatic_checks(state);
  gtk_main();
  end_process(0);
  return 0;
}

}  // namespace quillmoor::app
