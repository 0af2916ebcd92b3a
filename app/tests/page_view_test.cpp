// The real page in the app's web view under Xvfb: its policy, its look at
// both window widths, outside text drawn as text, and a pairing end to end.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <boost/asio/io_context.hpp>

#include "app_fixture.h"
#include "display_fixture.h"
#include "quillmoor/app/app_shell.h"
#include "quillmoor/http/server.h"
#include "support/run_command.h"

namespace quillmoor::app::testing {
namespace {

using nlohmann::json;

const std::string kMarkup = "<img src=x onerror=alert(1)>";

// Records every policy violation of the page from its first line on.
constexpr const char* kViolationProbe = R"JS(
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
)JS";

std::uint16_t free_port() {
  boost::asio::io_context io;
  auto bound = http::bind_port(io.get_executor(), 0);
  return bound ? bound->v4.local_endpoint().port() : 0;
}

class PageViewTest : public AppTest {
 protected:
  void start(std::optional<ListenerPorts> listen = std::nullopt) {
    ASSERT_TRUE(display.ready());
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

  Display display;
  std::unique_ptr<AppShell> app;
};

TEST_F(PageViewTest, RunsUnderItsPolicyAndLooksAsStyledAtBothWidths) {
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
  resize(540);
  EXPECT_EQ(eval(styles), json::parse(R"(["23px","30px","26px","20px","16px"])"));
  screenshot("page-540.png");
  resize(430);
  EXPECT_EQ(eval(styles), json::parse(R"(["21px","22px","18px","22px","12px"])"));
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

}  // namespace
}  // namespace quillmoor::app::testing
