#pragma once

// A page on the app's audio socket, run by Python beside the test; and the
// threads that the audio workers leave behind.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace quillmoor::test {

// The threads of this process named "audio-worker": the workers and the
// threads their engines started (a thread takes its starter's name).
inline int audio_worker_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    count += name == "audio-worker" ? 1 : 0;
  }
  return count;
}

class AudioPage {
 public:
  // What a music page does: a session, a synth track, a held note and the
  // transport playing; then it says "playing".
  static constexpr const char* kPlayNote =
      "for i, (t, p) in enumerate([('session.create', {}), ('synth.track.create', {'trackId': 'lead', 'synthType': 'fm'}),\n"
      "                            ('synth.noteOn', {'trackId': 'lead', 'midiNote': 69, 'velocity': 0.8}),\n"
      "                            ('transport.play', {})]):\n"
      "    await ws.send(json.dumps({'id': i + 1, 'type': t, 'payload': p}))\n"
      "    r = await reply(ws)\n"
      "    if not r['ok']: print(t, r)\n"
      "print('playing')\n";

  // Connects to `url` as `origin` with `token`, takes "auth-ok", runs
  // `steps` (Python, with `ws` and `reply(ws)` for the next reply), then
  // reads until the socket ends and prints how: "close 1000", or "close
  // none" without a close frame. The script goes into `folder`, which may
  // go once the page has said something.
  AudioPage(const std::filesystem::path& folder, const std::string& url, const std::string& origin,
            const std::string& token, const std::string& steps) {
    const auto script = folder / "audio_page.py";
    std::ofstream out(script);
    out << "import asyncio, json, websockets\n"
           "URL = '" << url << "'\n"
           "TOKEN = '" << token << "'\n"
           "ORIGIN = '" << origin << "'\n"
           R"(async def reply(ws):
    while True:
        m = json.loads(await ws.recv())
        if 'id' in m: return m
async def main():
    async with websockets.connect(URL, origin=ORIGIN, extra_headers={'x-tarnwick-token': TOKEN},
                                  ping_interval=None) as ws:
        await ws.recv()
)";
    std::istringstream lines(steps);
    for (std::string line; std::getline(lines, line);) out << "        " << line << "\n";
    out << R"(        try:
            while True: await ws.recv()
        except websockets.ConnectionClosed as e:
            print('close', e.rcvd.code if e.rcvd else 'none')
asyncio.run(main())
)";
    out.close();
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    const std::string path = script.string();
    std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-u"),
                            const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (pid_ > 0)
      output_ = ::fdopen(pipe[0], "r");
    else
      ::close(pipe[0]);
  }
  // A test that stops early ends the page, which would wait for ever.
  ~AudioPage() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    wait();
  }
  AudioPage(const AudioPage&) = delete;
  AudioPage& operator=(const AudioPage&) = delete;

  bool started() const { return output_ != nullptr; }
  // The next line the page prints; "" once it has ended.
  std::string line() {
    char text[512];
    return output_ && std::fgets(text, sizeof text, output_) ? std::string(text) : std::string();
  }
  // Waits for the page to end, passing over what it still prints; its exit
  // code (-1 when it did not exit).
  int wait() {
    while (!line().empty()) {
    }
    if (output_) std::fclose(output_);
    output_ = nullptr;
    int status = 0;
    const bool ended = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
};

}  // namespace quillmoor::test
