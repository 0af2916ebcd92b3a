// The real page in the app's web view under Xvfb: its policy, its look at
// both window widths, outside text drawn as text, a pairing end to end,
// redrawing only on change, what a screen reader finds, and the audio stop
// as the page's socket sees it.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "app_fixture.h"
#include "support/free_port.h"
#include "display_fixture.h"
#include "quillmoor/app/app_shell.h"
#include "quillmoor/audio/host/virtual_host.h"
#include "quillmoor/audio/mixer/mixer.h"
#include "quillmoor/http/router.h"
#include "quillmoor/http/server.h"
#include "support/audio_page.h"
#include "support/run_command.h"

namespace quillmoor::app::testing {
namespace {

using nlohmann::json;
using quillmoor::test::free_port;

const std::string kMarkup = "<img src=x onerror=alert(1)>";

// Records every policy violation of the page from its first line on.
constexpr const char* kViolationProbe = R"JS(
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
)JS";

class PageViewTest : public AppTest {
 protected:
  // `session_bus`: a bus of the test's own, so that a screen reader can read the window.
  void start(std::optional<ListenerPorts> listen = std::nullopt, bool session_bus = false) {
    display.emplace(session_bus);
    ASSERT_TRUE(display->ready());
    ShellSeams seams;
    seams.tray_host = true;
    seams.listen = listen;
    seams.exit = [](int) {};
    seams.quit = QuitSeams{std::chrono::milliseconds(100), std::chrono::milliseconds(5), [] {}};
    app = std::make_unique<AppShell>(state(), seams);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view());
    WebKitUserScript* probe = webkit_user_script_new(kViolationProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
    // The probe applies from the next load on.
    webkit_web_view_reload(view());
    ASSERT_TRUE(spin_until([&] {
      return run("return [document.readyState, Array.isArray(window.__violations), "
                 "document.querySelector('footer')?.textContent ?? '']") ==
             R"(["complete",true,"Tarnwick Quillmoor · 0.2.1"])";
    })) << run("return document.body.innerText");
  }

  WebKitWebView* view() { return app->window().web_view(); }

  // Runs an async function body in the page; its result as JSON text.
  std::string run(const std::string& body) {
    struct Wait {
      bool done = false;
      std::string result;
    } wait;
    webkit_web_view_call_async_javascript_function(
        view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) {
            char* text = jsc_value_to_json(value, 0);
            w->result = text ? text : "undefined";
            g_free(text);
            g_object_unref(value);
          } else {
            w->result = std::string("error: ") + (error ? error->message : "");
            g_clear_error(&error);
          }
          w->done = true;
        },
        &wait);
    if (!spin_until([&] { return wait.done; })) return "timeout";
    return wait.result;
  }

  json eval(const std::string& body) { return json::parse(run(body), nullptr, false); }

  // Waits until the body's result is true.
  bool until(const std::string& body) {
    return spin_until([&] { return run(body) == "true"; });
  }

  void resize(int width) {
    gtk_window_resize(app->window().gtk_window(), width, 740);
    ASSERT_TRUE(until("return window.innerWidth === " + std::to_string(width))) << run("return window.innerWidth");
    // One frame drawn at the new width.
    run("await new Promise((r) => requestAnimationFrame(() => r())); return 1;");
  }

  // Keeps a picture of the window for whoever reads the test's output.
  void screenshot(const std::string& name) {
    struct Wait {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } wait;
    webkit_web_view_get_snapshot(
        view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          w->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          w->done = true;
        },
        &wait);
    ASSERT_TRUE(spin_until([&] { return wait.done; }));
    ASSERT_NE(wait.surface, nullptr);
    const auto folder = std::filesystem::path(QUILLMOOR_BINARY_DIR) / "artefacts";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(cairo_surface_write_to_png(wait.surface, (folder / name).c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(wait.surface);
  }

  std::optional<Display> display;
  std::unique_ptr<AppShell> app;
};

TEST_F(PageViewTest, RunsUnderItsPolicyAndLooksAsStyledAtBothWidths) {
  paired(quillmoor::test::kDevB);
  ASSERT_TRUE(core->grant_folder(quillmoor::test::kDevB, make_folder("Takes"), true));
  ASSERT_TRUE(core->request_pairing(quillmoor::test::kDevA));
  start();
  EXPECT_EQ(eval("return window.__violations"), json::array());
  EXPECT_EQ(eval("const m = document.querySelector('img.brand-mark'); "
                 "return [m.complete, m.naturalWidth, m.naturalHeight]"),
            json::parse("[true,500,500]"));
  EXPECT_TRUE(until("return document.querySelector('.code') !== null"));

  const std::string styles = R"JS(
    const h1 = getComputedStyle(document.querySelector('h1'));
    const main = getComputedStyle(document.querySelector('main'));
    const brand = getComputedStyle(document.querySelector('.brand'));
    return [h1.fontSize, main.paddingTop, main.paddingLeft, main.paddingBottom, brand.columnGap];)JS";
  // A grant's access text and its button, side by side with a gap.
  const std::string gap = R"JS(
    const small = document.querySelector('article section small').getBoundingClientRect();
    const button = document.querySelector('article section button').getBoundingClientRect();
    return Math.abs(small.bottom - button.bottom) < button.height && button.left - small.right > 6.5;)JS";
  ASSERT_TRUE(until("return document.querySelector('article section small') !== null"));
  resize(540);
  EXPECT_EQ(eval(styles), json::parse(R"(["23px","30px","26px","20px","16px"])"));
  EXPECT_EQ(eval(gap), true);
  screenshot("page-540.png");
  resize(430);
  EXPECT_EQ(eval(styles), json::parse(R"(["21px","22px","18px","22px","12px"])"));
  EXPECT_EQ(eval(gap), true);
  screenshot("page-430.png");

  // The probe does see a violation when there is one.
  run("new Image().src = 'https://example.com/x.png'; await new Promise((r) => setTimeout(r, 0)); return 1;");
  EXPECT_TRUE(until("return window.__violations.includes('img-src')"));
}

TEST_F(PageViewTest, AFolderNamedAsMarkupShowsAsText) {
  paired(quillmoor::test::kDevA);
  const auto folder = make_folder(kMarkup);
  ASSERT_TRUE(core->grant_folder(quillmoor::test::kDevA, folder, false));
  start();
  ASSERT_TRUE(until("return document.querySelector('article section') !== null"));
  EXPECT_EQ(eval("return document.querySelector('article section div').textContent"), folder.string());
  EXPECT_EQ(eval("return document.images.length"), 1);
  EXPECT_EQ(eval("return window.__violations"), json::array());
}

TEST_F(PageViewTest, APairingIsAllowedAndRevokedFromThePage) {
  ListenerPorts ports{free_port(), free_port()};
  start(ports);
  ASSERT_TRUE(spin_until([&] { return service.get()["running"] == true; }));
  const std::string base = "curl -s --max-time 20 -H 'Origin: " + quillmoor::test::kDevA +
                           "' -H 'content-type: application/json' -X POST ";
  const std::string api = "http://127.0.0.1:" + std::to_string(ports.api);
  auto asked = json::parse(
      quillmoor::testing::run_command(base + "-H 'x-tarnwick-pairing: 1' -d '{}' " + api + "/pairing/request").out,
      nullptr, false);
  ASSERT_TRUE(asked.is_object() && asked["code"].is_string()) << asked;
  const std::string code = asked["code"], secret = asked["pollSecret"], id = asked["requestId"];

  // The request shows with its origin and code beside its buttons.
  ASSERT_TRUE(until("return document.querySelector('.code')?.textContent === '" + code + "'"));
  EXPECT_EQ(eval("return document.querySelector('.code').parentElement.firstElementChild.textContent"),
            quillmoor::test::kDevA + " wants to connect");
  run("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Allow connection').click(); return 1;");
  ASSERT_TRUE(until("return document.querySelector('article strong')?.textContent === '" + quillmoor::test::kDevA +
                    "'"));

  const std::string poll = base + "-H 'x-tarnwick-pairing: " + secret + "' -d '{\"requestId\":\"" + id + "\"}' ";
  auto result = json::parse(quillmoor::testing::run_command(poll + api + "/pairing/result").out, nullptr, false);
  ASSERT_EQ(result["state"], "approved") << result;
  ASSERT_TRUE(result["token"].is_string());

  run("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Revoke connection').click(); "
      "return 1;");
  EXPECT_TRUE(until("return document.querySelector('article') === null"));
  EXPECT_EQ(core->snapshot()["clients"], json::array());
  EXPECT_EQ(eval("return document.getElementById('error').hidden"), true);
}

// Counts the page's answered polls: the page's calls go through this channel.
// A poll is drawn once its answer's own continuations have run, before the
// next task of the page.
constexpr const char* kPollCounter = R"JS(
  const channel = window.webkit.messageHandlers.tarnwick;
  const post = channel.postMessage.bind(channel);
  window.__polls = 0;
  window.__drawn = [];  // resolvers waiting for a count
  channel.postMessage = (message) => post(message).then((answer) => {
    if (message.cmd === "native_snapshot") {
      const count = ++window.__polls;
      setTimeout(() => window.__drawn.forEach(([n, r]) => n <= count && r()), 0);
    }
    return answer;
  });
  window.__afterPolls = (n) => {
    const target = window.__polls + n;
    return new Promise((r) => window.__drawn.push([target, r]));
  };
)JS";

TEST_F(PageViewTest, AnIdleSnapshotKeepsTheStateAreaAndAChangeRebuildsIt) {
  paired(quillmoor::test::kDevA);
  start();
  ASSERT_TRUE(until("return document.querySelector('article input[type=checkbox]') !== null"));
  run(std::string(kPollCounter) + "return 1;");
  // The user ticks the website's box and keeps the focus on it.
  EXPECT_EQ(eval(R"JS(
    const area = document.querySelector('#app > div');
    window.__before = [...area.querySelectorAll('*')];
    const box = area.querySelector('article input[type=checkbox]');
    box.focus();
    box.click();
    await window.__afterPolls(3);
    const now = [...area.querySelectorAll('*')];
    return [now.length === window.__before.length && now.every((n, i) => n === window.__before[i]),
            box.checked, document.activeElement === box];)JS"),
            json::parse("[true,true,true]"));

  // A new pairing request is a real change: the area is drawn again, and
  // the new box keeps the tick and the focus.
  ASSERT_TRUE(core->request_pairing(quillmoor::test::kDevB));
  ASSERT_TRUE(until("return document.querySelector('.code') !== null"));
  EXPECT_EQ(eval(R"JS(
    const area = document.querySelector('#app > div');
    const box = area.querySelector('article input[type=checkbox]');
    return [window.__before.some((n) => n.isConnected), box.checked, document.activeElement === box];)JS"),
            json::parse("[false,true,true]"));
}

TEST_F(PageViewTest, ANewRequestIsSeenFromLowOnThePageAndTheStatusLineStaysQuiet) {
  const std::string site = quillmoor::test::kDevA;
  paired(site);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(core->grant_folder(site, make_folder("Take " + std::to_string(i)), false));
  start();
  ASSERT_TRUE(until("return document.querySelectorAll('article section').length === 8"));
  run(std::string(kPollCounter) + "return 1;");

  // Five polls with nothing new leave the live region's nodes as they were.
  EXPECT_EQ(eval(R"JS(
    const status = document.querySelector('.service-status');
    const records = [];
    new MutationObserver((r) => records.push(...r))
        .observe(status, { childList: true, characterData: true, subtree: true, attributes: true });
    const text = status.firstChild;
    await window.__afterPolls(5);
    return [records.length, status.firstChild === text, status.textContent];)JS"),
            json::parse(R"([0,true,"Quillmoor could not start"])"));

  // The user is low on the page, on the website's last button, and then
  // closes the window to the tray.
  run("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Revoke connection').focus(); "
      "return 1;");
  ASSERT_TRUE(until("return window.scrollY > 0 && "
                    "document.querySelector('[data-heading=\"requests\"]').getBoundingClientRect().bottom < 0"))
      << run("return [window.scrollY, window.innerHeight, document.documentElement.scrollHeight]");
  GtkWindow* window = app->window().gtk_window();
  app->close_requested();
  ASSERT_TRUE(spin_until([&] { return !app->window().visible(); }));

  // A site asks to connect: the window comes back, marked for the user,
  // with the request in view and the focus where the user left it.
  ASSERT_TRUE(core->request_pairing(quillmoor::test::kDevB));
  ASSERT_TRUE(spin_until([&] { return app->window().visible(); }));
  EXPECT_TRUE(gtk_window_get_urgency_hint(window));
  const std::string in_view = R"JS(
    const card = document.querySelector('.code')?.closest('section');
    if (!card) return false;
    const r = card.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;)JS";
  EXPECT_TRUE(until(in_view)) << run("return [window.scrollY, window.innerHeight]");
  EXPECT_EQ(eval("return document.activeElement.textContent"), "Revoke connection");
  screenshot("page-new-request.png");

  // Once the user is on the window the mark goes.
  gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(window)), GDK_CURRENT_TIME);
  EXPECT_TRUE(spin_until([&] { return gtk_window_is_active(window) == TRUE; }));
  EXPECT_TRUE(spin_until([&] { return gtk_window_get_urgency_hint(window) == FALSE; }));
}

// Runs `script` with python while the main loop keeps answering the window's
// callers (a screen reader's questions are answered there); its output.
std::string run_python_beside_the_loop(const std::string& command) {
  std::atomic<bool> done = false;
  std::string out;
  std::thread worker([&] {
    out = quillmoor::testing::run_command(command).out;
    done = true;
  });
  spin_until([&] { return done.load(); });
  worker.join();
  return out;
}

TEST_F(PageViewTest, AScreenReaderFindsTheStatusLineHeadingsAndNamedButtons) {
  const std::string site = quillmoor::test::kDevA;
  const std::string hash = paired(site);
  const auto folder = make_folder("Takes");
  ASSERT_TRUE(core->grant_folder(site, folder, false));
  ASSERT_TRUE(core->request_folder(site, hash));
  ASSERT_TRUE(core->request_files(site, hash));
  ASSERT_TRUE(core->request_pairing(quillmoor::test::kDevB));
  start(std::nullopt, /*session_bus=*/true);
  ASSERT_TRUE(until("return document.querySelectorAll('button').length === 10"));

  const std::string script = std::string(QUILLMOOR_SOURCE_DIR) + "/app/tests/accessibility_tree.py";
  const char* program = g_get_prgname();
  auto tree = json::parse(run_python_beside_the_loop("/usr/bin/python3 '" + script + "' '" + program +
                                                     "' 'Connected websites' 'Quillmoor could not start' 2>&1"),
                          nullptr, false);
  ASSERT_TRUE(tree.is_array()) << tree;
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::vector<json> status;
  std::vector<std::string> headings, buttons;
  for (const auto& node : tree) {
    const std::string role = node["role"];
    if (role == "status bar") status.push_back(node);
    // Read as styled: the level-2 headings in capitals.
    if (role == "heading") headings.push_back(lower(node["name"]));
    if (role == "push button") buttons.push_back(node["name"]);
  }
  // The status line is a live region: a change of its text is announced.
  ASSERT_EQ(status.size(), 1u) << tree.dump(1);
  EXPECT_EQ(status[0]["all"], "Quillmoor could not start") << status[0];
  EXPECT_EQ(status[0]["attrs"].value("live", ""), "polite") << status[0];
  EXPECT_EQ(headings, (std::vector<std::string>{"tarnwick quillmoor", "on this computer", "connection requests",
                                                "connected websites", "updates"}));
  const std::string other = quillmoor::test::kDevB;
  std::ranges::sort(buttons);
  std::vector<std::string> expected{
      "Allow connection " + other + " wants to connect",
      "Deny " + other + " wants to connect",
      "Choose folder " + site + " wants to choose a folder",
      "Cancel " + site + " wants to choose a folder",
      "Choose files " + site + " wants to choose files",
      "Cancel " + site + " wants to choose files",
      "Remove access " + folder.string(),
      "Choose folder " + site,
      "Revoke connection " + site,
      "Check for updates",
  };
  std::ranges::sort(expected);
  EXPECT_EQ(buttons, expected) << tree.dump(1);
}

// A key pressed and released on the window through the display server, as
// the keyboard would send it to whatever has the focus.
void press(GtkWindow* window, guint key) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(window));
  gdk_test_simulate_key(target, -1, -1, key, GdkModifierType(0), GDK_KEY_PRESS);
  gdk_test_simulate_key(target, -1, -1, key, GdkModifierType(0), GDK_KEY_RELEASE);
}

TEST_F(PageViewTest, TheWindowKeepsTheKeyboardsPlaceAndAnnouncesANewRequest) {
  const std::string site = quillmoor::test::kDevA;
  const std::string hash = paired(site);
  ASSERT_TRUE(core->request_folder(site, hash));
  const auto exports = make_folder("Exports");
  dialogs->answer = std::vector<std::string>{exports.string()};
  // The display's key events reach the toolkit as the core protocol sends them.
  ::setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);
  start(std::nullopt, /*session_bus=*/true);
  ::unsetenv("GDK_CORE_DEVICE_EVENTS");
  ASSERT_TRUE(until("return document.querySelectorAll('input[type=checkbox]').length === 2"));
  // The display gives the window the keyboard, as a click on it would.
  GtkWindow* window = app->window().gtk_window();
  gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(window)), GDK_CURRENT_TIME);
  ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(window) == TRUE; }));
  gtk_widget_grab_focus(GTK_WIDGET(view()));
  const std::string script = std::string(QUILLMOOR_SOURCE_DIR) + "/app/tests/accessibility_tree.py";
  const std::string reader = "/usr/bin/python3 '" + script + "' '" + g_get_prgname() + "'";
  auto tree = [&](const std::string& until_text) {
    return json::parse(run_python_beside_the_loop(reader + " '" + until_text + "' 2>&1"), nullptr, false);
  };
  auto focused = [](const json& nodes) {
    for (const auto& node : nodes)
      if (node.value("focused", false) && node["role"] != "document web") return node;
    return json();
  };

  // The first Tab reaches the request's box; Space ticks it.
  press(window, GDK_KEY_Tab);
  const std::string on_box = "return document.activeElement === document.querySelector('input[type=checkbox]')";
  ASSERT_TRUE(until(on_box)) << run("return document.activeElement.outerHTML");
  press(window, GDK_KEY_space);
  ASSERT_TRUE(until("return document.querySelector('input[type=checkbox]').checked"));

  // Another site asks to connect meanwhile: its row is drawn above, the box
  // keeps its tick and the focus, and the request is announced.
  const std::string other = quillmoor::test::kDevB;
  ASSERT_TRUE(core->request_pairing(other));
  ASSERT_TRUE(until("return document.querySelector('.code') !== null"));
  EXPECT_EQ(run(on_box), "true");
  auto seen = tree(other + " wants to connect");
  ASSERT_TRUE(seen.is_array()) << seen;
  std::vector<json> live, boxes;
  for (const auto& node : seen) {
    if (node["attrs"].value("live", "") == "polite" && node["role"] != "status bar") live.push_back(node);
    if (node["role"] == "check box") boxes.push_back(node);
  }
  ASSERT_EQ(live.size(), 1u) << seen.dump(1);
  EXPECT_EQ(live[0]["all"], other + " wants to connect");
  ASSERT_EQ(boxes.size(), 2u) << seen.dump(1);
  EXPECT_TRUE(boxes[0]["checked"]) << boxes[0];
  EXPECT_FALSE(boxes[1]["checked"]) << boxes[1];
  EXPECT_EQ(focused(seen)["role"], "check box") << seen.dump(1);

  // Tab to "Choose folder", Enter: the folder is granted writable, the row
  // goes, and the focus lands on the area's heading instead of nowhere.
  press(window, GDK_KEY_Tab);
  press(window, GDK_KEY_Return);
  ASSERT_TRUE(spin_until([&] { return dialogs->panels() == 1; }));
  ASSERT_TRUE(until("return document.activeElement.tagName === 'H2'"));
  const auto grants = core->snapshot()["grants"];
  ASSERT_EQ(grants.size(), 1u) << grants;
  EXPECT_EQ(grants[0]["writable"], true);
  seen = tree("Read and write");
  ASSERT_TRUE(seen.is_array()) << seen;
  EXPECT_EQ(focused(seen)["role"], "heading") << seen.dump(1);
  std::string name = focused(seen).value("name", "");
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(name, "connection requests");  // read as styled, in capitals

  // Tab goes on from there, to the waiting pairing's first button.
  press(window, GDK_KEY_Tab);
  EXPECT_TRUE(until("return document.activeElement.textContent === 'Allow connection'"))
      << run("return document.activeElement.outerHTML");
}

// Serves `handler` on `acceptor` for as long as the executor runs.
boost::asio::awaitable<void> keep_serving(std::shared_ptr<http::tcp::acceptor> acceptor, http::Handler handler) {
  try {
    co_await http::serve(*acceptor, std::move(handler));
  } catch (...) {
  }
}

TEST_F(PageViewTest, StopAudioAnswersTheWaitingRecordingAndClosesThePageSocketNormally) {
  const std::string token = pair(quillmoor::test::kDevA);
  // The API server on the window's core, with an engine on a virtual sound card.
  auto bound = http::bind_port(runtime.get_executor(), 0);
  ASSERT_TRUE(bound);
  auto acceptor = std::make_shared<http::tcp::acceptor>(std::move(bound->v4));
  const auto port = acceptor->local_endpoint().port();
  http::RouterSeams seams;
  auto host = audio::host::VirtualHost::create();
  seams.make_mixer = [host] { return std::make_unique<audio::AudioMixer>(host); };
  boost::asio::co_spawn(runtime, keep_serving(acceptor, http::router(*core, port, seams)), boost::asio::detached);
  start();

  // A page records from the microphone and waits for the user's answer.
  quillmoor::test::TempDir scripts;
  quillmoor::test::AudioPage client(scripts.path(), "ws://127.0.0.1:" + std::to_string(port) + "/audio/ws",
                                    quillmoor::test::kDevA, token,
                                    "await ws.send(json.dumps({'id': 1, 'type': 'session.create', 'payload': {}}))\n"
                                    "print((await reply(ws))['ok'])\n"
                                    "await ws.send(json.dumps({'id': 2, 'type': 'recording.start', "
                                    "'payload': {'trackId': 'mic'}}))\n"
                                    "r = await reply(ws)\n"
                                    "print(r['ok'], r['error'])\n");
  std::atomic<bool> done = false;
  std::string heard;
  std::thread page([&] {
    for (std::string line; !(line = client.line()).empty();) heard += line;
    done = true;
  });

  // The window shows the running engine and the request; the user stops audio.
  const bool shown = until(
      "return [...document.querySelectorAll('section strong')].some((s) => s.textContent.endsWith("
      "'wants to record your microphone')) && [...document.querySelectorAll('button')].some((b) => "
      "b.textContent === 'Stop audio and microphone')");
  if (shown) {
    run("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Stop audio and microphone')"
        ".click(); return 1;");
  } else {
    core->stop_audio();  // lets the page end
  }
  spin_until([&] { return done.load(); });
  page.join();
  ASSERT_TRUE(shown) << heard << run("return document.body.innerText");
  EXPECT_EQ(heard, "True\nFalse Microphone request denied\nclose 1000\n");
  EXPECT_TRUE(until("return document.querySelector('.engines').textContent.includes('Audio engine ready')"));
  EXPECT_EQ(eval("return document.getElementById('error').hidden"), true);
}

}  // namespace
}  // namespace quillmoor::app::testing
