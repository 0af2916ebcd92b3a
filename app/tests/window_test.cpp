/*
 * Drives the desktop shell through a real GTK window and web view: a test starts the app on a
 * display, runs JavaScript in its page, and compares the JSON that comes back, or closes the
 * window and sees what stops. GTK and WebKit deliver their results on the main loop, so the waits
 * go through spin_until on the test's own thread. Other tests need no running app and check the
 * icon, the call and navigation rules, and the embedded assets directly. The file panels at the
 * end are asked for from a second thread, which blocks while the test thread finds the panel and
 * answers it.
 */
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "app_fixture.h"
#include "support/run_command.h"
#include "display_fixture.h"
#include "quillmoor/app/app_shell.h"
#include "quillmoor/audio_service/service.h"
#include "quillmoor/player/state.h"
#include "quillmoor/shell/assets.h"
#include "quillmoor/shell/permissions.h"

namespace quillmoor::app::testing {
namespace {

using nlohmann::json;

class WindowTest : public AppTest {
 protected:
  // Ready means both that the window is mapped and that the page has loaded, so a test can close
  // the window or run scripts straight after this.
  void start(bool tray_host) {
    ASSERT_TRUE(display.ready());
    ShellSeams seams;
    seams.tray_host = tray_host;
    seams.listen = std::nullopt;
    // Quitting only records its code here, so the test process lives on and can check it.
    seams.exit = [this](int code) { exit_code = code; };
    seams.quit = QuitSeams{std::chrono::milliseconds(100), std::chrono::milliseconds(5), [] {}};
    app = std::make_unique<AppShell>(state(), seams);
    // A close request reaches only a window the display has mapped.
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(app->window().gtk_window())); }));
    // The answer is compared as JSON text, so strings keep their quotes and there are no spaces.
    // While the page is still loading the text differs, and the loop asks again until address,
    // load state and bridge object all match at once.
    ASSERT_TRUE(spin_until([&] { return run("return [location.href, document.readyState, typeof window.__TARNWICK__]") ==
             "[\"tarnwick://localhost/index.html\",\"complete\",\"object\"]"; }));
  }

  // Runs an async function body in the page and gives its result as JSON.
  std::string run(const std::string& body) {
    struct Wait {
      bool done = false;
      std::string result;
    } wait;
    // The body is the inside of an async function, so it needs its own return and may use await. A
    // length of -1 means the text ends at its null byte, and the null world name runs it in the
    // page's own world, where window.__TARNWICK__ is visible.
    webkit_web_view_call_async_javascript_function(
        app->window().web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) {
            char* text = jsc_value_to_json(value, 0);
            // A value that JSON cannot express, such as undefined, has no text and is given as the
            // bare word.
            w->result = text ? text : "undefined";
            g_free(text);
            g_object_unref(value);
          } else {
            // A script that throws has no value. Its message comes back as plain text, which no
            // expected JSON in these tests equals.
            w->result = std::string("error: ") + (error ? error->message : "");
            g_clear_error(&error);
          }
          w->done = true;
        },
        &wait);
    if (!spin_until([&] { return wait.done; })) return "timeout";
    return wait.result;
  }

  std::string uri() { return webkit_web_view_get_uri(app->window().web_view()); }

  Display display;
  // Declared after the display, so the shell and its window are destroyed while the display still
  // exists.
  std::unique_ptr<AppShell> app;
  // Empty until the shell asks to exit, which tells "did not quit" apart from an exit with 0.
  std::optional<int> exit_code;
};

// Each call has its own try, so one refusal does not hide the answers after it. Objects are cut
// down to their key names, and an error that is not a string gets the prefix "thrown: ", so it
// cannot pass for a plain refusal text.
TEST_F(WindowTest, ThePageReachesEachCommandAndNothingElse) {
  start(true);
  auto answer = json::parse(run(R"JS(
    const calls = [
      ["native_snapshot", {}], ["decide_pairing", {id: "x", approve: true}],
      ["choose_folder", {origin: "http://localhost:5173", requestId: "x", writable: false}],
      ["choose_files", {origin: "http://localhost:5173", requestId: "x"}],
      ["cancel_folder_request", {id: "x"}], ["cancel_file_request", {id: "x"}],
      ["decide_microphone", {id: "x", approve: false}], ["revoke_grant", {id: "x"}],
      ["revoke_origin", {origin: "http://localhost:5173"}], ["stop_audio"], ["stop_player"],
      ["check_update"], ["install_update"], ["open_devtools", {}], ["Native_Snapshot", {}]];
    const out = {};
    for (const [name, args] of calls) {
      try {
        const value = await window.__TARNWICK__.invoke(name, args);
        out[name] = {ok: true, value: value !== null && typeof value === "object" ? Object.keys(value) : value};
      } catch (text) {
        out[name] = {ok: false, error: typeof text === "string" ? text : "thrown: " + String(text)};
      }
    }
    return out;)JS"));
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer["native_snapshot"]["ok"], true);
  // The script replaced the snapshot by its list of keys, so this searches an array of names.
  EXPECT_NE(std::ranges::find(answer["native_snapshot"]["value"], "service"), answer["native_snapshot"]["value"].end());
  // This test creates no request with the id "x", so there is nothing for these calls to decide,
  // fill or cancel.
  for (auto name : {"decide_pairing", "choose_folder", "choose_files", "cancel_folder_request",
                    "cancel_file_request", "decide_microphone"}) {
    EXPECT_EQ(answer[name], (json{{"ok", false}, {"error", "Access denied"}})) << name;
  }
  // A null result stays null because the script tests for it before typeof, which calls null an
  // object too.
  for (auto name : {"revoke_origin", "stop_audio", "stop_player"}) {
    EXPECT_EQ(answer[name], (json{{"ok", true}, {"value", nullptr}})) << name;
  }
  EXPECT_EQ(answer["revoke_grant"]["ok"], true) << answer["revoke_grant"];
  // A check reports through the state; the test build runs from its build folder.
  EXPECT_EQ(answer["check_update"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(answer["install_update"],
            (json{{"ok", false}, {"error", "Move Tarnwick Quillmoor to Applications before updating"}}));
  // One name is no command, and the other differs from a real one only in its capitals, so names
  // must match exactly.
  for (auto name : {"open_devtools", "Native_Snapshot"}) {
    EXPECT_EQ(answer[name]["ok"], false);
    EXPECT_NE(answer[name]["error"].get<std::string>().find("not allowed"), std::string::npos) << answer[name];
  }
  // The two choose calls were refused before a panel was opened.
  EXPECT_EQ(dialogs->panels(), 0u);
}

TEST_F(WindowTest, ThePageCannotConnectOutOrNavigateAway) {
  ListenerPorts ports;
  start(true);
  // The listener is added before the first request so that its violation is heard. The event comes
  // later than the refusal itself, hence the 200 ms pause before the answer is returned.
  auto answer = json::parse(run(R"JS(
    let violated = "";
    document.addEventListener("securitypolicyviolation", (e) => { violated = e.violatedDirective; });
    let fetched = "answered";
    try { await fetch("http://127.0.0.1:3466/status"); } catch (e) { fetched = "refused"; }
    let socket = "opened";
    try { new WebSocket("ws://127.0.0.1:3466/audio/ws"); } catch (e) { socket = "refused"; }
    await new Promise((r) => setTimeout(r, 200));
    return {fetched, violated};)JS"));
  EXPECT_EQ(answer["fetched"], "refused");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(answer["violated"].get<std::string>().rfind("connect-src", 0), 0u) << answer;

  for (const char* target : {"https://example.com/", "http://127.0.0.1:3466/status", "file:///etc/passwd"}) {
    run(std::string("location.href = \"") + target + "\"; return 1;");
    // The condition is never true, so this keeps the main loop turning for the full 300 ms and
    // gives a navigation time to happen.
    spin_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(uri(), shell::kStartUrl) << target;
    // Asking the page itself shows that its script and bridge still run, which the address alone
    // would not.
    EXPECT_EQ(run("return typeof window.__TARNWICK__.invoke"), "\"function\"") << target;
  }
}

TEST_F(WindowTest, TheEmbeddedPageRunsUnderItsPolicy) {
  // Requested before the shell starts, so the pairing is already pending when the page first
  // loads.
  ASSERT_TRUE(core->request_pairing(quillmoor::test::kDevA));
  start(true);
  // The script shows the pending pairing; the mark and the style sheet load.
  ASSERT_TRUE(spin_until([&] { return run("return document.querySelectorAll('.code').length") == "1"; }));
  // An image that failed to load has a natural width of 0.
  EXPECT_EQ(run("return document.querySelector('img').naturalWidth"), "500");
  // Browsers give the body a margin of their own, so 0px shows that the style sheet was applied.
  // The inner quotes are there because the value is a string, unlike the number above.
  EXPECT_EQ(run("return getComputedStyle(document.body).marginTop"), "\"0px\"");
  EXPECT_EQ(run("return document.getElementById('error').hidden"), "true");
}

TEST_F(WindowTest, ClosingHidesTheWindowAndTheTrayBringsItBack) {
  start(true);
  // GTK handles the close request later, from the main loop, so the test has to wait for its
  // effect.
  gtk_window_close(app->window().gtk_window());
  spin_until([&] { return !app->window().visible(); });
  EXPECT_FALSE(app->window().visible());
  EXPECT_FALSE(exit_code);
  EXPECT_EQ(run("return 2"), "2");  // the page lives on
  app->tray_item("open");
  EXPECT_TRUE(app->window().visible());
  // An item id other than the known ones must not end the app.
  app->tray_item("other");
  EXPECT_FALSE(exit_code);
}

TEST_F(WindowTest, TrayQuitStopsThePlayerThenAudioAndExitsWithZero) {
  start(true);
  // Declared before the watchers that write to it, so it outlives them.
  std::vector<std::string> order;
  auto player = core->player().stop_counter().watch([&] { order.push_back("player"); });
  auto audio = core->audio().stop.watch([&] { order.push_back("audio"); });
  app->tray_item("quit");
  // Checked with no wait in between: the whole quit has run by the time tray_item returns. An
  // empty exit_code would not equal 0.
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"player", "audio"}));
}

// The same close request that hides the window when there is a tray must here run the full quit,
// in the same order as the tray's own item.
TEST_F(WindowTest, WithoutATrayClosingTheWindowQuits) {
  start(false);
  std::vector<std::string> order;
  auto player = core->player().stop_counter().watch([&] { order.push_back("player"); });
  auto audio = core->audio().stop.watch([&] { order.push_back("audio"); });
  gtk_window_close(app->window().gtk_window());
  spin_until([&] { return exit_code.has_value(); });
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"player", "audio"}));
}

TEST_F(WindowTest, ApplicationIconIsTheWhiteMarkOnABlackRoundedSquare) {
  ASSERT_TRUE(display.ready());
  GdkPixbuf* icon = shell::application_icon();
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 256);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  const guchar* px = gdk_pixbuf_get_pixels(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  // A row takes stride bytes, which may include padding, and a pixel takes four: red, green, blue,
  // alpha. With a stride of 1024, pixel (128, 2) starts at 2 * 1024 + 128 * 4 = 2560.
  auto at = [&](int x, int y) { return px + y * stride + x * 4; };
  EXPECT_EQ(at(0, 0)[3], 0);       // rounded corner
  EXPECT_EQ(at(128, 2)[3], 255);   // black square
  EXPECT_EQ(at(128, 2)[0], 0);
  EXPECT_EQ(at(200, 128)[0], 255);  // the mark's spine
  g_object_unref(icon);
}

// refuse_call gives a value when it refuses and nothing when it allows. Every app command is tried
// with the right window and page, then with one of the two wrong.
TEST(Permissions, OnlyTheMainWindowOnLocalContent) {
  const std::string page(shell::kStartUrl);
  for (auto command : shell::kAppCommands) {
    EXPECT_FALSE(shell::refuse_call(command, {"main", page})) << command;
    EXPECT_TRUE(shell::refuse_call(command, {"other", page})) << command;
    EXPECT_TRUE(shell::refuse_call(command, {"main", "https://tarnwick.app/"})) << command;
  }
  // Being the main window on the local page does not help a command outside the app's list.
  EXPECT_TRUE(shell::refuse_call("plugin:dialog|open", {"main", page}));
  // Underscores in the command become dashes in the permission name.
  EXPECT_EQ(shell::permission_name(true, "cancel_file_request"), "allow-cancel-file-request");
  EXPECT_EQ(shell::permission_name(false, "stop_player"), "deny-stop-player");
}

TEST(Navigation, SchemeAndHostDecide) {
  EXPECT_TRUE(shell::navigation_allowed("tarnwick://localhost/index.html?x#y"));
  EXPECT_TRUE(shell::navigation_allowed("http://tarnwick.localhost:8080/any"));
  for (auto url : {"https://tarnwick.app/", "http://127.0.0.1:3466/status", "file:///etc/passwd",
                   "tarnwick://other/index.html", "http://localhost/", "https://tarnwick.localhost/"}) {
    EXPECT_FALSE(shell::navigation_allowed(url)) << url;
  }
}

TEST(Assets, PolicyCarriesTheScriptHashOfTheEmbeddedFile) {
  auto script = shell::find_asset("/main.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime, "text/javascript");
  EXPECT_TRUE(shell::find_asset("/index.html"));
  EXPECT_TRUE(shell::find_asset("/style.css"));
  EXPECT_TRUE(shell::find_asset("/assets/tarnwick-mark.png"));
  EXPECT_FALSE(shell::find_asset("/secret"));
  quillmoor::test::TempDir dir;
  // The exact embedded bytes are written out so that openssl computes the hash independently of
  // the code under test.
  quillmoor::test::write_file(dir.path() / "main.js",
                              std::string(reinterpret_cast<const char*>(script->bytes.data()), script->bytes.size()));
  // With -w0 base64 adds no line break, so the output fits between the quotes of the policy as it
  // is.
  auto digest = quillmoor::testing::run_command("openssl dgst -sha256 -binary '" + (dir.path() / "main.js").string() +
                                                "' | base64 -w0");
  EXPECT_EQ(shell::main_script_hash(), "'sha256-" + digest.out + "'");
  // The whole policy is compared, so a change to any directive has to be made here too.
  EXPECT_EQ(shell::content_security_policy(),
            "default-src 'self'; script-src 'self' 'sha256-" + digest.out +
                "'; style-src 'self'; img-src 'self' data:; connect-src tarnwick://localhost "
                "http://tarnwick.localhost; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'");
}

}  // namespace
}  // namespace quillmoor::app::testing

namespace quillmoor::app::testing {
namespace {

// The toplevel with `title`, once the main loop shows it.
GtkWidget* find_toplevel(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    // A window may have no title, and hidden ones are passed over. If several match, the last in
    // the list wins.
    const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_WIDGET(it->data);
  }
  // Only the list belongs to the caller; the windows in it are not released.
  g_list_free(all);
  return found;
}

// The folder a panel shows, once it has loaded one (it loads in the background).
std::string shown_folder(GtkWidget* panel) {
  std::string shown;
  // Each round gets a newly allocated path and frees it. If no folder appears in time, the result
  // is empty.
  spin_until([&] {
    char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(panel));
    shown = folder ? folder : "";
    g_free(folder);
    return !shown.empty();
  });
  return shown;
}

TEST(PlatformDialogs, PanelsOpenOnTheMainLoopWhileTheCallerWaits) {
  Display display;
  ASSERT_TRUE(display.ready());
  ::setenv("GTK_USE_PORTAL", "0", 1);
  auto dialogs = shell::platform_dialogs();
  const std::string title = panel_title("http://localhost:5173");
  std::optional<shell::PanelOutcome> outcome;
  std::atomic<bool> done = false;
  // pick_files blocks until the panel is answered, so it needs a thread of its own while this one
  // turns the main loop. The outcome is written before done is set and read after the join, so
  // only the flag is atomic.
  std::thread caller([&] {
    outcome = dialogs->pick_files(title, media_filter());
    done = true;
  });
  GtkWidget* panel = nullptr;
  EXPECT_TRUE(spin_until([&] { return (panel = find_toplevel(title)) != nullptr; }));
  if (panel) {
    GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(panel));
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Media");
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(panel)));
    // Camera files come in capitals; the core takes any case, so the panel shows them.
    const std::pair<const char*, bool> names[] = {
        {"clip.mov", true},      {"CLIP.MOV", true},  {"Clip.Mov", true},     {"IMG_0001.JPG", true},
        {"take.Mp4", true},      {"song.FLAC", true}, {"photo.HEIC", true},   {"a.webm", true},
        {"notes.txt", false},    {"NOTES.TXT", false}, {"clip.mov.txt", false}, {"drums.AIFF", false},
        {"mov", false},          {"clipmov", false},
    };
    for (const auto& [name, shown] : names) {
      // GTK looks only at the fields named in contains, so the display name alone decides. The
      // last ending counts: "clip.mov.txt" is hidden, and so is "mov", which has no dot.
      GtkFileFilterInfo info{};
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = name;
      EXPECT_EQ(gtk_file_filter_filter(filter, &info) == TRUE, shown) << name;
    }
    // It opens in the user's home folder, not on an empty list of recent files.
    EXPECT_EQ(shown_folder(panel), std::getenv("HOME"));
    gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CANCEL);
  }
  EXPECT_TRUE(spin_until([&] { return done.load(); }));
  if (!done) std::abort();  // the caller would wait forever
  caller.join();
  ASSERT_TRUE(outcome);
  // The outer optional says that the call returned, the inner one whether anything was picked.
  EXPECT_FALSE(*outcome);  // cancelled
}

TEST(PlatformDialogs, APanelOpensWhereTheLastOneWasAnswered) {
  Display display;
  ASSERT_TRUE(display.ready());
  ::setenv("GTK_USE_PORTAL", "0", 1);
  auto dialogs = shell::platform_dialogs();
  const std::filesystem::path takes = std::filesystem::path(std::getenv("HOME")) / "Takes";
  // The folder must exist before a panel can be sent to it.
  std::filesystem::create_directories(takes / "Day 1");
  // Answers the next panel with `title`: in `folder` when given, else cancelled.
  auto answer = [&](const std::string& title, const std::optional<std::filesystem::path>& folder) {
    std::optional<shell::PanelOutcome> outcome;
    std::atomic<bool> done = false;
    std::thread caller([&] {
      outcome = dialogs->pick_folder(title);
      done = true;
    });
    GtkWidget* panel = nullptr;
    EXPECT_TRUE(spin_until([&] { return (panel = find_toplevel(title)) != nullptr; }));
    std::string opened_in;
    if (panel) {
      // Read before the panel is moved, since this is the folder it opened in by itself.
      opened_in = shown_folder(panel);
      if (folder) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(panel), folder->c_str());
        // The panel changes folder in the background, so accepting at once could answer with the
        // old one.
        spin_until([&] {
          char* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(panel));
          const bool there = now && *folder == now;
          g_free(now);
          return there;
        });
      }
      gtk_dialog_response(GTK_DIALOG(panel), folder ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    }
    EXPECT_TRUE(spin_until([&] { return done.load(); }));
    if (!done) std::abort();
    caller.join();
    // Gives the folder the panel opened in and the paths picked. A cancelled panel gives no paths.
    return std::pair{opened_in, outcome.value_or(std::nullopt)};
  };
  auto [first, chosen] = answer("first", takes / "Day 1");
  EXPECT_EQ(first, std::getenv("HOME"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, std::vector<std::string>{(takes / "Day 1").string()});
  // Cancelled, because only its starting folder matters: it must be the one accepted in the first
  // panel.
  EXPECT_EQ(answer("second", std::nullopt).first, (takes / "Day 1").string());
}

}  // namespace
}  // namespace quillmoor::app::testing
