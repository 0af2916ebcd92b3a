#pragma once

#include <functional>

namespace quillmoor::shell {

// Runs `task` on the GTK main loop (at once when already on it).
void post_to_main(std::function<void()> task);

}  // namespace quillmoor::shell
