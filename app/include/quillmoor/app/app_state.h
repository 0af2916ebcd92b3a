#pragma once

// The app's shared states and the command handler of the window.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "quillmoor/app/updates.h"
#include "quillmoor/core/core.h"
#include "quillmoor/runtime/semaphore.h"
#include "quillmoor/shell/dialogs.h"

namespace quillmoor::http {
class Loops;
}

namespace quillmoor::app {

inline constexpr std::string_view kProductName = "Tarnwick Quillmoor";

// The listener status: {"error","ipv6","running"} and, after a failure of
// the player listener, "playerError". Copies share one record.
class ServiceState {
 public:
  ServiceState();
  nlohmann::json get() const;
  // Writes some keys under one lock.
  void update(const std::function<void(nlohmann::json&)>& write) const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    nlohmann::json value;
  };
  std::shared_ptr<Shared> s_;
};

// Where the commands run their work off the main thread.
struct Executors {
  boost::asio::any_io_executor runtime;   // asynchronous tasks
  boost::asio::any_io_executor blocking;  // panels and other waits
  http::Loops* connections = nullptr;     // the listeners' loops; none means `runtime`
};

// Everything a command may take: the three shared states, the panels and
// the executors.
struct AppState {
  Core core;
  ServiceState service;
  Updates updates;
  std::shared_ptr<shell::Dialogs> dialogs;
  Executors executors;
};

// A command's answer: a JSON value, or the text of its failure.
using CommandResult = std::expected<nlohmann::json, std::string>;
using Reply = std::function<void(CommandResult)>;

// Runs one of the 13 commands by its exact name. Synchronous commands reply
// before returning; the others reply later from another thread.
void run_command(const AppState& app, std::string_view name, const nlohmann::json& args, Reply reply);

// The same, waiting for the reply; for callers off the main thread.
CommandResult call_command(const AppState& app, std::string_view name, const nlohmann::json& args);

// The panel title of a picker for `origin`.
std::string panel_title(std::string_view origin);
// The one filter of the file panel.
const shell::FileFilter& media_filter();

}  // namespace quillmoor::app
