// A stand-in for the installed app in the update tests: it serves the two
// listener ports, checks for an update and installs it with the real install
// layer and restart. The release server, key and ports come from the
// environment, which the real program never reads.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "quillmoor/app/app_state.h"
#include "quillmoor/app/lifecycle.h"
#include "quillmoor/app/updates.h"

namespace {

using namespace quillmoor;

// Opens no panel: both pickers answer as a cancelled one would, and confirm agrees at once, so a
// command that asks the user is not held up.
class Agree final : public shell::Dialogs {
 public:
  shell::PanelOutcome pick_folder(const std::string&) override { return std::nullopt; }
  shell::PanelOutcome pick_files(const std::string&, const shell::FileFilter&) override { return std::nullopt; }
  bool confirm(const shell::Confirmation&) override { return true; }
};

// Makes one blocking IPv4 connect to loopback and closes it without sending a byte. A true answer
// says that something listens on the port, not who. If no socket could be made, connect fails on
// -1 and the answer is false.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// An unset variable reads as empty text, because a std::string must not be built from a null
// pointer.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

// The exit code tells how far the run came: 2 without a core, 3 when the listeners are not up in
// time, 4 when the check finds no available update, 5 when install_update returns here.
int main() {
  auto core = Core::open(Config::create(std::filesystem::path(env("HOME")) / "settings", false));
  if (!core) return 2;
  boost::asio::thread_pool runtime(2);
  boost::asio::thread_pool blocking(2);
  auto settings = app::UpdateSettings::built_in();
  settings.base_url = env("UPDATE_CHILD_BASE");
  settings.public_key = env("UPDATE_CHILD_KEY");
  settings.ca_file = env("UPDATE_CHILD_CA");
  app::AppState state{*core, app::ServiceState{}, app::Updates(settings), std::make_shared<Agree>(),
                      app::Executors{runtime.get_executor(), blocking.get_executor()}};
  // Both ports must be set as decimal text: std::stoi throws on an empty string and nothing here
  // catches it.
  app::ListenerPorts ports{static_cast<std::uint16_t>(std::stoi(env("UPDATE_CHILD_API_PORT"))),
                           static_cast<std::uint16_t>(std::stoi(env("UPDATE_CHILD_PLAYER_PORT")))};
  app::start_listeners(runtime.get_executor(), state.core, state.service, ports);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The flag is tested first, so no connect is tried until the service reports running; then both
  // ports must accept as well.
  while (state.service.get()["running"] != true || !accepts(ports.player) || !accepts(ports.api)) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto checked = app::call_command(state, "check_update", nlohmann::json::object());
  // A successful call is not enough, the state must read "available" too. Otherwise the whole
  // snapshot goes to stderr.
  if (!checked || state.updates.snapshot()["state"] != "available") {
    std::cerr << state.updates.snapshot().dump() << "\n";
    return 4;
  }
  // Whatever comes back, the answer or the error text, is printed and the code is 5, so only the
  // output tells the two apart.
  auto installed = app::call_command(state, "install_update", nlohmann::json::object());
  std::cerr << (installed ? installed->dump() : installed.error()) << "\n";
  return 5;
}
