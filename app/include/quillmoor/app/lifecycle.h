#pragma once

// Start-up helpers, the two listener tasks and the quit sequence.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "quillmoor/app/app_state.h"
#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"

namespace quillmoor::app {

// Development mode: the variable's value is exactly "1".
bool dev_flag(const char* value);

// Fills the companion programs' paths from the folder of the executable;
// leaves `config` alone when that path is unknown.
void find_companions(Config& config, const std::optional<std::filesystem::path>& executable);

// The path of the running program, when it can be determined.
std::optional<std::filesystem::path> executable_path();

struct ListenerPorts {
  std::uint16_t api = Core::kApiPort;
  std::uint16_t player = Core::kPlayerPort;
};

// Starts the player listener task, then the API listener task, on `runtime`.
// Each binds its port on the loopback addresses and reports in `service`.
// Their connections run on `connections` when given, else on `runtime`.
void start_listeners(const boost::asio::any_io_executor& runtime, const Core& core, const ServiceState& service,
                     ListenerPorts ports = {}, http::Loops* connections = nullptr);

// Ends every child process of this program (each runs in its own group).
void end_child_processes();

// Seams of the quit sequence; production uses the defaults.
struct QuitSeams {
  std::chrono::milliseconds grace{3000};
  std::chrono::milliseconds poll{20};
  // Tests that own a display server as a child keep it.
  std::function<void()> end_children = end_child_processes;
};

// Tells the player sessions, then the audio sessions, to stop; waits at most
// `grace` for sessions to end; then removes the partial files of writes still
// under way, ends the child programs that are left and removes the app's
// work folders.
void stop_sessions(const Core& core, QuitSeams seams = {});

}  // namespace quillmoor::app
