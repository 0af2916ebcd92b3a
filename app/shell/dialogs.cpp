/*
 * Shows GTK's file panels and message boxes for a worker thread that waits for the answer. The
 * worker creates a promise, posts the building of the panel to the main loop and blocks on the
 * future; the response handler, back on the main loop, fulfils the promise and frees what it was
 * given. A call from the main thread would block the very loop that has to deliver the response.
 * Entries come back as paths or URIs, and local_path narrows them to local files.
 */
#include "quillmoor/shell/dialogs.h"

#include <gtk/gtk.h>

#include <future>

#include <boost/url/parse.hpp>

#include "quillmoor/shell/main_thread.h"

namespace quillmoor::shell {
namespace {

// Belongs to the response handler once the signal is connected; the handler deletes it after
// fulfilling the promise.
struct PanelWait {
  std::promise<PanelOutcome> promise;
};

// The folder the last panel was answered in; touched on the main loop only.
std::string& last_folder() {
  static std::string folder;
  return folder;
}

// "*.mov" as "*.[mM][oO][vV]": the platform matches patterns case by case,
// and camera files come as CLIP.MOV and IMG_0001.JPG.
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // "mp4" becomes "*.[mM][pP]4": a character without case, such as a digit, stays as it is.
    const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

void on_panel_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* wait = static_cast<PanelWait*>(data);
  // Stays empty for any response but accept, so a cancelled panel differs from an accepted one
  // with no entries.
  PanelOutcome outcome;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))) {
      last_folder() = folder;
      g_free(folder);
    }
    std::vector<std::string> entries;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it != nullptr; it = it->next) {
      GFile* file = G_FILE(it->data);
      // A file for which GIO has no local path is handed back as its URI.
      if (char* path = g_file_get_path(file)) {
        entries.emplace_back(path);
        g_free(path);
      } else {
        char* uri = g_file_get_uri(file);
        entries.emplace_back(uri ? uri : "");
        g_free(uri);
      }
    }
    g_slist_free_full(files, g_object_unref);
    outcome = std::move(entries);
  }
  wait->promise.set_value(std::move(outcome));
  // The worker's future shares the promise's state, so it can still read the outcome after this.
  delete wait;
  // Drops the reference that gtk_file_chooser_native_new gave.
  g_object_unref(dialog);
}

// Shows a panel on the main loop and waits on this thread for its answer.
PanelOutcome show_panel(std::string title, GtkFileChooserAction action, const FileFilter* filter) {
  auto* wait = new PanelWait;
  auto answer = wait->promise.get_future();
  // The caller's filter is only borrowed; the task gets its own copy.
  std::optional<FileFilter> filter_copy;
  if (filter) filter_copy = *filter;
  post_to_main([wait, title = std::move(title), action, filter_copy] {
    GtkFileChooserNative* panel = gtk_file_chooser_native_new(title.c_str(), nullptr, action, nullptr, nullptr);
    if (action == GTK_FILE_CHOOSER_ACTION_OPEN) gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(panel), TRUE);
    if (filter_copy) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(panel), media_file_filter(*filter_copy));
    // The user's own folders, not an empty list of recent files.
    const std::string& last = last_folder();
    // The remembered folder may have been removed or unmounted since, so it is tested each time
    // and home takes its place.
    const bool last_there = !last.empty() && g_file_test(last.c_str(), G_FILE_TEST_IS_DIR);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(panel), last_there ? last.c_str() : g_get_home_dir());
    g_signal_connect(panel, "response", G_CALLBACK(on_panel_response), wait);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
  });
  return answer.get();
}

class PlatformDialogs final : public Dialogs {
 public:
  PanelOutcome pick_folder(const std::string& title) override {
    return show_panel(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr);
  }
  PanelOutcome pick_files(const std::string& title, const FileFilter& filter) override {
    return show_panel(title, GTK_FILE_CHOOSER_ACTION_OPEN, &filter);
  }
  bool confirm(const Confirmation& confirmation) override {
    // Shared because a std::function must be copyable and a promise is not.
    auto promise = std::make_shared<std::promise<bool>>();
    auto answer = promise->get_future();
    post_to_main([promise, confirmation] {
      // The "%s" keeps a percent sign in the text from being read as a format.
      GtkWidget* box =
          gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, confirmation.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_QUESTION,
                                 GTK_BUTTONS_NONE, "%s", confirmation.text.c_str());
      gtk_dialog_add_buttons(GTK_DIALOG(box), confirmation.cancel.c_str(), GTK_RESPONSE_CANCEL,
                             confirmation.accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
      gtk_window_set_title(GTK_WINDOW(box), confirmation.title.c_str());
      auto* held = new std::shared_ptr<std::promise<bool>>(promise);
      // Closing the box without pressing a button also gives a response, one that is not accept,
      // and so counts as false.
      g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         auto* p = static_cast<std::shared_ptr<std::promise<bool>>*>(data);
                         (*p)->set_value(response == GTK_RESPONSE_ACCEPT);
                         delete p;
                         gtk_widget_destroy(GTK_WIDGET(d));
                       }),
                       held);
      gtk_widget_show_all(box);
    });
    return answer.get();
  }
};

}  // namespace

std::shared_ptr<Dialogs> platform_dialogs() { return std::make_shared<PlatformDialogs>(); }

GtkFileFilter* media_file_filter(const FileFilter& filter) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter.name.c_str());
  for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, any_case_pattern(ext).c_str());
  return f;
}

std::optional<std::filesystem::path> local_path(std::string_view entry) {
  if (entry.empty()) return std::nullopt;
  if (entry.front() == '/') return std::filesystem::path(entry);
  auto uri = boost::urls::parse_uri(entry);
  if (!uri || uri->scheme() != "file") return std::nullopt;
  const auto host = uri->encoded_host();
  if (!(host.empty() || host == "localhost")) return std::nullopt;
  std::string path = uri->path();
  if (path.empty() || path.front() != '/') return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace quillmoor::shell
