#pragma once

// A Core on a fresh folder with the app's shared states around it, panels
// that answer what the test tells them, and executors of their own.

#include <boost/asio/thread_pool.hpp>

#include <mutex>

#include "hang_limit.h"
#include "support/core_fixture.h"
#include "quillmoor/app/app_state.h"

namespace quillmoor::app::testing {

class FakeDialogs final : public shell::Dialogs {
 public:
  shell::PanelOutcome pick_folder(const std::string& title) override {
    std::lock_guard lock(mutex);
    titles.push_back(title);
    return answer;
  }
  shell::PanelOutcome pick_files(const std::string& title, const shell::FileFilter& f) override {
    std::lock_guard lock(mutex);
    titles.push_back(title);
    filter = f;
    return answer;
  }
  bool confirm(const shell::Confirmation& box) override {
    std::lock_guard lock(mutex);
    confirmations.push_back(box);
    return agree;
  }

  std::size_t panels() {
    std::lock_guard lock(mutex);
    return titles.size();
  }

  std::size_t confirms() {
    std::lock_guard lock(mutex);
    return confirmations.size();
  }

  std::mutex mutex;
  shell::PanelOutcome answer;
  bool agree = false;
  std::vector<shell::Confirmation> confirmations;
  std::vector<std::string> titles;
  shell::FileFilter filter;
};

// Update settings that reach nothing: a loopback port nobody serves, and
// hooks that neither install nor restart.
inline UpdateSettings offline_update_settings() {
  UpdateSettings s = UpdateSettings::built_in();
  s.base_url = "https://127.0.0.1:9/downloads/quillmoor/";
  s.install = [](const std::filesystem::path&, std::string_view) { return update::refuse("offline"); };
  s.restart = [](const Core&, const std::filesystem::path&) { return update::refuse("offline"); };
  return s;
}

class AppTest : public quillmoor::test::CoreTest {
 protected:
  AppState state() {
    return AppState{*core, service, updates, dialogs, Executors{runtime.get_executor(), blocking.get_executor()}};
  }
  CommandResult call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    return call_command(state(), name, args);
  }
  // A paired origin and the hash of its token.
  std::string paired(const std::string& origin) { return security::hash(pair(origin)); }

  ServiceState service;
  Updates updates{offline_update_settings()};
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  boost::asio::thread_pool runtime{2};
  boost::asio::thread_pool blocking{2};
};

}  // namespace quillmoor::app::testing
