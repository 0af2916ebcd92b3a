#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "quillmoor/app/lifecycle.h"
#include "quillmoor/audio_service/service.h"
#include "quillmoor/fs/work_folder.h"
#include "quillmoor/grants/staged_write.h"
#include "quillmoor/player/state.h"

namespace quillmoor::app {

void end_child_processes() {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name is in parentheses and may hold spaces: read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != self) continue;
    const pid_t child = static_cast<pid_t>(std::stol(name));
    if (::getpgid(child) == child) ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
  }
}

void stop_sessions(const Core& core, QuitSeams seams) {
  core.stop_player();
  core.stop_audio();
  // Sessions hold a socket permit for their whole life, the audio session
  // (and its recording) its own permit, and the player marks its running
  // process; all let go once the sessions have ended. An audio worker has
  // ended once its engine has let go of the sound device.
  const auto deadline = std::chrono::steady_clock::now() + seams.grace;
  auto busy = [&] {
    const auto& audio = core.audio().session_permit;
    return core.player().running() || core.socket_permits().available() < core.socket_permits().capacity() ||
           audio.available() < audio.capacity() || core.audio().workers.running() > 0;
  };
  while (busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(seams.poll);
  // The program ends without unwinding: a write still under way (an upload,
  // an export's copy) would leave its partial file in the user's folder.
  remove_staged_files();
  if (seams.end_children) seams.end_children();
  // The same for the app's own work (a proxy, a conversion, a tool run's input).
  remove_work_folders();
}

}  // namespace quillmoor::app
