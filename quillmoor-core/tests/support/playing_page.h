#pragma once

// A page that plays a held note through the app's audio socket and then
// waits for the socket to end, run by Python beside the test; and the
// threads that the audio workers leave behind.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

class PlayingPage {
 public:
  // Opens the socket at `url` as `origin` with `token`; the script goes
  // into `folder`, which may go once the first line is read.
  PlayingPage(const std::filesystem::path& folder, const std::string& url, const std::string& origin,
              const std::string& token) {
    const auto script = folder / "playing_page.py";
    std::ofstream(script) << "import asyncio, json, websockets\n"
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
        for i, (t, p) in enumerate([('session.create', {}), ('synth.track.create', {'trackId': 'lead', 'synthType': 'fm'}),
                                    ('synth.noteOn', {'trackId': 'lead', 'midiNote': 69, 'velocity': 0.8}),
                                    ('transport.play', {})]):
            await ws.send(json.dumps({'id': i + 1, 'type': t, 'payload': p}))
            r = await reply(ws)
            if not r['ok']: print(t, r)
        print('playing', flush=True)
        try:
            while True: await ws.recv()
        except websockets.ConnectionClosed as e:
            print('closed', e.rcvd.code if e.rcvd else 'without a frame', flush=True)
asyncio.run(main())
)";
    page_ = ::popen(("/usr/bin/python3 '" + script.string() + "' 2>&1").c_str(), "r");
  }
  ~PlayingPage() { wait(); }
  PlayingPage(const PlayingPage&) = delete;
  PlayingPage& operator=(const PlayingPage&) = delete;

  bool started() const { return page_ != nullptr; }
  // The next line it prints: "playing" once the note sounds, then how the
  // socket ended ("closed 1000"; "closed without a frame"); "" at its end.
  std::string line() {
    char text[512];
    return page_ && std::fgets(text, sizeof text, page_) ? std::string(text) : std::string();
  }
  // Waits for the page to end; its status as pclose gives it.
  int wait() {
    if (!page_) return -1;
    const int status = ::pclose(page_);
    page_ = nullptr;
    return status;
  }

 private:
  FILE* page_ = nullptr;
};

}  // namespace quillmoor::test
