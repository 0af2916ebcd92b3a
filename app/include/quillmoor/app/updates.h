#pragma once

// The update flow: the shared update state, the automatic and manual checks
// against the signed release manifest, and the installation with a restart.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmoor/runtime/semaphore.h"
#include "quillmoor/update/fetch.h"
#include "quillmoor/update/manifest.h"

namespace quillmoor {
class Core;
}

namespace quillmoor::app {

struct AppState;

// The platform key of this build: system word, "-", processor word.
std::string update_target();

// Where checks look and what an installation does. `built_in()` is the
// release build's; tests replace the base, key, CA, times and hooks.
struct UpdateSettings {
  std::string base_url;
  std::string public_key;
  std::string ca_file;  // empty: the system trust store
  std::string current_version;
  std::string target;
  std::chrono::milliseconds first_check{15'000};
  std::chrono::milliseconds period{21'600'000};
  std::chrono::milliseconds check_limit{60'000};
  std::chrono::milliseconds updater_timeout{30'000};
  std::function<std::optional<std::filesystem::path>()> executable;
  std::function<std::optional<std::string>()> home;
  // Puts the verified archive in place of the install folder.
  std::function<update::Outcome<void>(const std::filesystem::path& folder, std::string_view archive)> install;
  // Ends the sessions and starts `program` in place of this process; returns
  // only on failure.
  std::function<update::Outcome<void>(const Core& core, const std::filesystem::path& program)> restart;

  static UpdateSettings built_in();
};

// The updater's view of one release: the per-version release JSON it read,
// and what it would install.
struct ReleaseUpdate {
  nlohmann::json release;
  std::string version;
  std::string download_url;
  std::string signature;
};

// A verified newer release waiting for the user.
struct PendingUpdate {
  ReleaseUpdate update;
  update::Manifest manifest;
};

// The update state the window shows, the pending release and the one permit
// of update operations. Copies share one state.
class Updates {
 public:
  explicit Updates(UpdateSettings settings = UpdateSettings::built_in());

  void set(nlohmann::json state) const;
  nlohmann::json snapshot() const;
  const UpdateSettings& settings() const;
  bool has_pending() const;
  // Automatic ticks so far, checked or skipped.
  std::uint64_t automatic_ticks() const;

  struct Shared;
  Shared& shared() const { return *s_; }

 private:
  std::shared_ptr<Shared> s_;
};

struct Updates::Shared {
  UpdateSettings settings;
  runtime::Semaphore operation{1};
  mutable std::mutex state_mutex;
  nlohmann::json state;
  mutable std::mutex pending_mutex;
  std::optional<PendingUpdate> pending;
  std::atomic<std::uint64_t> ticks{0};
};

// A build without an update key verifies nothing: its state is "disabled".
void disable_without_key(const Updates& updates);

// The first automatic check after `first_check`, then one every `period`;
// nothing starts when the state is "disabled". Returns whether it started.
bool start_automatic_checks(const AppState& app);

// One check under the permit, with its state changes. Blocks; a manual check
// that finds the permit taken fails with its message.
update::Outcome<void> run_check(const AppState& app, bool automatic);

// The two window commands; both reply from another thread.
void check_update(const AppState& app, std::function<void(std::expected<nlohmann::json, std::string>)> reply);
void install_update(const AppState& app, std::function<void(std::expected<nlohmann::json, std::string>)> reply);

}  // namespace quillmoor::app
