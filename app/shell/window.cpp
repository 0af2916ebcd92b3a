/*
 * Puts a web page in a GTK window and lets it call the program's commands. The page's files come
 * from built-in assets over a custom URI scheme, and each call arrives as a script message, is
 * checked, goes to the command handler and is answered later on the main thread. The constructor
 * makes just the GTK window; open() then loads the engine, registers the scheme, wires the
 * handlers and loads the page, so it has to run once before the view is used. Signal handlers hold
 * a raw pointer to the Impl, which ties its lifetime to the window's.
 */
#include "quillmoor/shell/window.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <stdexcept>

#include "quillmoor/shell/assets.h"
#include "quillmoor/shell/main_thread.h"
#include "quillmoor/shell/permissions.h"

namespace quillmoor::shell {
namespace {

// The same name is spelled out in kInvokeScript and in the detail of the signal that open()
// connects; all three must change together or calls from the page go unanswered.
constexpr const char* kChannel = "tarnwick";

// The web engine and the hundred libraries below it are loaded when the web
// view is made, not with the program: binding them is most of the CPU of a
// start, and the listeners need none of it. Every call into the engine goes
// through this table, typed by the engine's own declarations.
#define QUILLMOOR_WEB_ENGINE_CALLS(X)                                   \
  X(jsc_value_get_context)                                              \
  X(jsc_value_new_string)                                               \
  X(jsc_value_to_json)                                                  \
  X(soup_message_headers_append)                                        \
  X(soup_message_headers_new)                                           \
  X(webkit_navigation_action_get_request)                               \
  X(webkit_navigation_policy_decision_get_navigation_action)            \
  X(webkit_policy_decision_ignore)                                      \
  X(webkit_script_message_reply_ref)                                    \
  X(webkit_script_message_reply_return_value)                           \
  X(webkit_script_message_reply_unref)                                  \
  X(webkit_security_manager_register_uri_scheme_as_secure)              \
  X(webkit_uri_request_get_uri)                                         \
  X(webkit_uri_scheme_request_finish_error)                             \
  X(webkit_uri_scheme_request_finish_with_response)                     \
  X(webkit_uri_scheme_request_get_path)                                 \
  X(webkit_uri_scheme_response_new)                                     \
  X(webkit_uri_scheme_response_set_content_type)                        \
  X(webkit_uri_scheme_response_set_http_headers)                        \
  X(webkit_user_content_manager_add_script)                             \
  X(webkit_user_content_manager_new)                                    \
  X(webkit_user_content_manager_register_script_message_handler_with_reply) \
  X(webkit_user_script_new)                                             \
  X(webkit_user_script_unref)                                           \
  X(webkit_web_context_get_default)                                     \
  X(webkit_web_context_get_security_manager)                            \
  X(webkit_web_context_register_uri_scheme)                             \
  X(webkit_web_view_get_type)                                           \
  X(webkit_web_view_get_uri)                                            \
  X(webkit_web_view_load_uri)

struct WebEngine {
// decltype names the function without using it, so the field gets the exact signature while the
// program gains no link-time reference to the engine.
#define QUILLMOOR_WEB_ENGINE_FIELD(name) decltype(&::name) name = nullptr;
  QUILLMOOR_WEB_ENGINE_CALLS(QUILLMOOR_WEB_ENGINE_FIELD)
#undef QUILLMOOR_WEB_ENGINE_FIELD
};

// Loads the engine once and keeps it for the process; main thread only.
const WebEngine& web_engine() {
  // Set after the last symbol is bound, so a load that throws leaves it null and the next call
  // tries again from the start.
  static const WebEngine* loaded = nullptr;
  if (loaded) return *loaded;
  // Global, as a linked library would be: the engine's own modules bind to it.
  void* library = ::dlopen(QUILLMOOR_WEB_ENGINE_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  if (!library) throw std::runtime_error(std::string("Could not load the web engine: ") + ::dlerror());
  auto* engine = new WebEngine;
// One missing symbol fails the whole load, so a table that has been returned has no null entry and
// callers need no checks.
#define QUILLMOOR_WEB_ENGINE_BIND(name)                                                          \
  engine->name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));                    \
  if (!engine->name) {                                                                           \
    delete engine;                                                                               \
    throw std::runtime_error("Could not load the web engine: " QUILLMOOR_WEB_ENGINE_LIBRARY " has no " #name); \
  }
  QUILLMOOR_WEB_ENGINE_CALLS(QUILLMOOR_WEB_ENGINE_BIND)
#undef QUILLMOOR_WEB_ENGINE_BIND
  loaded = engine;
  return *loaded;
}

// The global object of the page: invoke(name, args) gives a promise that
// resolves with the command's JSON or rejects with its failure text. The
// answer comes as JSON text: an object handed over as a value reaches the
// page with its keys in a different order each time, and the page redraws
// when the text of its snapshot changes.
constexpr const char* kInvokeScript = R"JS((function () {
  const channel = window.webkit.messageHandlers.tarnwick;
  const invoke = (cmd, args) =>
    channel.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args }).then((text) => {
      const answer = typeof text === "string" ? JSON.parse(text) : null;
      if (answer && answer.ok) return answer.value;
      throw answer ? answer.error : "No answer";
    });
  Object.defineProperty(window, "__TARNWICK__", { value: Object.freeze({ invoke }), enumerable: false });
})();)JS";

// Answers one request for the custom scheme, finishing it exactly once: with an error when no
// asset matches, otherwise with the bytes, type and policy.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const WebEngine& engine = web_engine();
  const char* path = engine.webkit_uri_scheme_request_get_path(request);
  auto asset = find_asset(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    engine.webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the asset's bytes in place and has no free function, so they must stay valid
  // after this function returns, for as long as the engine reads.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      engine.webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  const std::string mime(asset->mime);
  engine.webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = engine.soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  engine.soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
  engine.soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // The response takes over the headers, which is why they are not released below with the stream
  // and the response.
  engine.webkit_uri_scheme_response_set_http_headers(response, headers);
  engine.webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// The default web context is shared by the whole process, so the scheme is registered once,
// however many windows open. It must be known before a view loads a page from it.
void register_asset_scheme() {
  static bool done = false;
  if (done) return;
  const WebEngine& engine = web_engine();
  WebKitWebContext* context = engine.webkit_web_context_get_default();
  engine.webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = engine.webkit_web_context_get_security_manager(context);
  engine.webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  // Marked last: if loading the engine throws, a later call still does the registration.
  done = true;
}

struct Window::Impl {
  WindowOptions options;
  CommandHandler handler;
  std::function<void()> on_close_request;
  GtkWidget* window = nullptr;
  // Null until open(). The window's container owns the view, so no reference is held here.
  WebKitWebView* view = nullptr;
  // Holds a reference of its own from open(), dropped in the destructor.
  WebKitUserContentManager* content = nullptr;
  // Zero means not connected yet, since GLib's handler ids are above zero.
  gulong urgency_handler = 0;

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->on_close_request) self->on_close_request();
    return TRUE;  // the window is never destroyed by a close request
  }

  // Keeps the page on permitted addresses. TRUE tells the engine the decision has been made here;
  // FALSE leaves it to the engine's default handling.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    const WebEngine& engine = web_engine();
    // Must come before the cast below: a response decision is a different type and carries no
    // navigation action.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        engine.webkit_navigation_policy_decision_get_navigation_action(
            reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
    WebKitURIRequest* request = engine.webkit_navigation_action_get_request(action);
    const char* uri = engine.webkit_uri_request_get_uri(request);
    // A new window is refused whatever its address. The null test stands before navigation_allowed
    // so that a missing address is refused without being passed on.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !navigation_allowed(uri)) {
      engine.webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // Main thread only, as it calls the engine. JSON escapes control characters, so the text has no
  // zero byte inside and c_str() passes it whole.
  static void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, const nlohmann::json& answer) {
    // Bytes that are not UTF-8 are replaced: a throw here would end the app.
    const std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const WebEngine& engine = web_engine();
    JSCValue* value = engine.jsc_value_new_string(context, text.c_str());
    engine.webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  // Checks a call from the page and passes it to the handler. TRUE on each path says the reply is
  // dealt with here, whether it was sent at once, as for a refusal, or will be sent later.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    const WebEngine& engine = web_engine();
    auto* self = static_cast<Impl*>(data);
    JSCContext* context = engine.jsc_value_get_context(message);
    char* text = engine.jsc_value_to_json(message, 0);
    // With exceptions off, bad text gives a discarded value that is not an object, so it meets the
    // same refusal as a call without "cmd" and nothing is thrown through the engine's C code.
    nlohmann::json call = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      reply_with(reply, context, {{"ok", false}, {"error", "Invalid command call"}});
      return TRUE;
    }
    const std::string name = call["cmd"];
    // The address comes from the view at the time of the call, not from the message, so the page
    // cannot state its own source.
    const char* uri = engine.webkit_web_view_get_uri(self->view);
    if (auto refused = refuse_call(name, CallSource{self->options.label, uri ? uri : ""})) {
      reply_with(reply, context, {{"ok", false}, {"error", *refused}});
      return TRUE;
    }
    // The reply and context are lent for the length of this signal, but the answer may come much
    // later. These references keep them alive until the posted task drops them, so the handler has
    // to answer exactly once: a second answer would release them twice, and none would leak them.
    engine.webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    // Missing args become an empty object; null or an array goes through as it is and is left to
    // the command.
    const nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();
    self->handler(name, args, [reply, context](app::CommandResult result) {
      // A command that gives null becomes {"ok":true,"value":null}, and the page's promise
      // resolves with null. An error "Invalid folder" becomes {"ok":false,"error":"Invalid
      // folder"}, and the promise rejects with that text.
      nlohmann::json answer = result ? nlohmann::json{{"ok", true}, {"value", *result}}
                                     : nlohmann::json{{"ok", false}, {"error", result.error()}};
      // The handler may answer from a pool thread, so just the JSON is built there; sending it and
      // releasing the engine's objects wait for the main thread.
      post_to_main([reply, context, answer = std::move(answer)] {
        reply_with(reply, context, answer);
        web_engine().webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    });
    return TRUE;
  }
};

Window::Window(WindowOptions options, CommandHandler handler, std::function<void()> on_close_request)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  impl_->on_close_request = std::move(on_close_request);
  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK holds its own reference to a toplevel window. This one keeps the pointer valid until the
  // destructor, even after the widget is destroyed.
  g_object_ref_sink(impl_->window);
  gtk_window_set_title(GTK_WINDOW(impl_->window), impl_->options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), impl_->options.width, impl_->options.height);
  GdkGeometry geometry{};
  geometry.min_width = impl_->options.min_width;
  geometry.min_height = impl_->options.min_height;
  // The mask names the minimum size alone, so the zeroed fields of the geometry are not read.
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  g_signal_connect(impl_->window, "delete-event", G_CALLBACK(Impl::on_delete), impl_.get());
}

// The web view is made here, not with the window: the first one loads the
// web engine and brings up its display and GL, most of the start, and the
// listeners need not wait for it.
void Window::open() {
  // Loading can throw, so it comes before anything is made: on failure the window is still hidden
  // and holds no view.
  const WebEngine& engine = web_engine();
  register_asset_scheme();

  impl_->content = engine.webkit_user_content_manager_new();
  // Injected at document start so that invoke exists before the page's own scripts run, and in the
  // top frame only, so embedded frames do not get it. The null lists set no limit by address.
  WebKitUserScript* script = engine.webkit_user_script_new(kInvokeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  engine.webkit_user_content_manager_add_script(impl_->content, script);
  engine.webkit_user_script_unref(script);
  engine.webkit_user_content_manager_register_script_message_handler_with_reply(impl_->content, kChannel, nullptr);
  g_signal_connect(impl_->content, "script-message-with-reply-received::tarnwick", G_CALLBACK(Impl::on_message),
                   impl_.get());

  // The content manager can be given only at construction, hence g_object_new with the property.
  // The script and the message handler are already on it when the page loads.
  impl_->view = static_cast<WebKitWebView*>(
      g_object_new(engine.webkit_web_view_get_type(), "user-content-manager", impl_->content, nullptr));
  // Connected before the load below, so the first navigation is checked as well.
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), nullptr);

  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  engine.webkit_web_view_load_uri(impl_->view, impl_->options.url.c_str());
  gtk_widget_show_all(impl_->window);
}

Window::~Window() {
  if (impl_->window) {
    // Destroying the window takes the view with it and ends the window's signals while the Impl
    // they point to still exists. The reference from the constructor is dropped after that.
    gtk_widget_destroy(impl_->window);
    g_object_unref(impl_->window);
  }
  // Null when open() did not get as far as making it.
  if (impl_->content) g_object_unref(impl_->content);
}

void Window::show() { gtk_widget_show(impl_->window); }
void Window::hide() { gtk_widget_hide(impl_->window); }
void Window::focus() { gtk_window_present(GTK_WINDOW(impl_->window)); }

// Brings the window to the user's notice without taking the keyboard focus, and does nothing when
// it is already active.
void Window::call_attention() {
  GtkWindow* window = GTK_WINDOW(impl_->window);
  if (gtk_window_is_active(window)) return;
  if (!gtk_widget_get_visible(impl_->window)) {
    // Mapped without the focus: the user may be typing elsewhere.
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_widget_show(impl_->window);
    // Put back so that a later show(), such as from the tray, can take the focus again.
    gtk_window_set_focus_on_map(window, TRUE);
  }
  // There is no GdkWindow until the widget is realized. Raising it changes the stacking order and
  // does not ask for focus.
  if (GdkWindow* gdk = gtk_widget_get_window(impl_->window)) gdk_window_raise(gdk);
  // The desktop shows the mark (a blinking task entry) where it refuses the raise.
  gtk_window_set_urgency_hint(window, TRUE);
  // Connected on the first call and kept, so repeated calls do not pile up handlers.
  if (impl_->urgency_handler == 0) {
    impl_->urgency_handler = g_signal_connect(
        impl_->window, "notify::is-active", G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer) {
          // The signal fires when the window loses activity too; the mark is cleared only when it
          // gains it.
          if (gtk_window_is_active(w)) gtk_window_set_urgency_hint(w, FALSE);
        }),
        nullptr);
  }
}
// Tells whether the window is shown or hidden in GTK's sense: a minimized or covered window still
// counts as visible.
bool Window::visible() const { return gtk_widget_get_visible(impl_->window); }
GtkWindow* Window::gtk_window() const { return GTK_WINDOW(impl_->window); }
// Borrowed from the window, and null before open().
WebKitWebView* Window::web_view() const { return impl_->view; }

}  // namespace quillmoor::shell
