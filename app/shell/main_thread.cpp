/*
 * Moves the task to the heap so that it outlives the caller, runs it once and then deletes it
 * through the destroy notification.
 */
#include "quillmoor/shell/main_thread.h"

#include <glib.h>

namespace quillmoor::shell {

void post_to_main(std::function<void()> task) {
  auto* held = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quillmoor::shell
