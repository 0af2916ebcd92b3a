#pragma once

// The platform's panels for choosing folders and files, and message boxes.
// Every call blocks its (non-main) thread until the user answers; the panel
// itself lives on the main thread, which keeps serving the window meanwhile.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkFileFilter GtkFileFilter;

namespace quillmoor::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// What a panel hands back: nothing when cancelled, else its entries in the
// panel's order, each a local path or a URI.
using PanelOutcome = std::optional<std::vector<std::string>>;

// A message box with two buttons of its own; the first one agrees.
struct Confirmation {
  std::string title;
  std::string text;
  std::string accept;
  std::string cancel;
  bool warning = false;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual PanelOutcome pick_folder(const std::string& title) = 0;
  virtual PanelOutcome pick_files(const std::string& title, const FileFilter& filter) = 0;
  // True when the user pressed the accepting button.
  virtual bool confirm(const Confirmation& box) = 0;
};

// Panels of the running GTK main loop; must not be called on the main thread.
std::shared_ptr<Dialogs> platform_dialogs();

// The platform filter for `filter`: its extensions match in any letter case.
// A new floating reference.
GtkFileFilter* media_file_filter(const FileFilter& filter);

// An entry as a local path: a path as it is, a file URI only with no host or
// the host "localhost"; anything else gives nothing.
std::optional<std::filesystem::path> local_path(std::string_view entry);

}  // namespace quillmoor::shell
