// The player with test seams chosen by the environment:
//   QUILLMOOR_TEST_RUNNER   export runners, so tests can drive the export
//                           thread without an encoder:
//     count:N      reports 1..N of N, then writes an empty output file
//     throw:TEXT   throws TEXT
//     wait         reports 0 of 1 and waits until the export is cancelled
//   QUILLMOOR_TEST_CONTROL  a FIFO of input lines, each turned into an SDL
//                           event in the real queue, or a frame request:
//     key SYM [shift]   a key press (SDL keycode), optionally with Shift held
//     press X Y | release X Y | move X Y   left button and cursor, logical pixels
//     close             the window's close request
//     shot              the next drawn window frame is written to
//                       "shot-N.rgba" in the working folder ("W H T PLAYING\n"
//                       then the RGBA rows), then "shot N" goes to standard error
//     frames TAG        "frames TAG N" goes to standard error: the window
//                       frames drawn so far
//   QUILLMOOR_TEST_SLOW_STILL  a file name: the still of that name is not
//                           decoded before "NAME.open" exists in the working
//                           folder, so tests can hold a slow load at will
//   QUILLMOOR_TEST_SLOW_GPU    any value: the export's GPU context is not made
//                           before "gpu.open" exists in the working folder
//   QUILLMOOR_TEST_GPU_FAILS   a text: making the export's GPU context fails
//                           with it
#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "entry.h"

namespace {

player::exporter::Runner scripted(std::string spec) {
  return [spec](const player::exporter::Job& job, const player::exporter::ProgressFn& progress)
             -> std::expected<std::filesystem::path, std::string> {
    if (spec.starts_with("count:")) {
      const auto n = std::stoull(spec.substr(6));
      for (std::uint64_t i = 1; i <= n; ++i) progress({i, n});
      std::ofstream(job.options.output).flush();
      return job.options.output;
    }
    if (spec.starts_with("throw:")) throw std::runtime_error(spec.substr(6));
    if (spec == "wait") {
      progress({0, 1});
      while (!job.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return std::unexpected(std::string("geannuleerd"));
    }
    return std::unexpected("unknown runner " + spec);
  };
}

std::atomic<unsigned> g_shots_wanted{0};
std::atomic<unsigned long> g_frames{0};
unsigned g_shots_taken = 0;  // main thread only

void push(SDL_Event event) { SDL_PushEvent(&event); }

void control(std::string path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    SDL_Event e{};
    if (verb == "key") {
      int sym = 0;
      std::string shift;
      words >> sym >> shift;
      e.type = SDL_KEYDOWN;
      e.key.keysym.sym = sym;
      e.key.keysym.mod = shift == "shift" ? KMOD_LSHIFT : KMOD_NONE;
      push(e);
      e.type = SDL_KEYUP;
      push(e);
    } else if (verb == "press" || verb == "release") {
      int x = 0, y = 0;
      words >> x >> y;
      e.type = verb == "press" ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
      e.button.button = SDL_BUTTON_LEFT;
      e.button.x = x;
      e.button.y = y;
      push(e);
    } else if (verb == "move") {
      int x = 0, y = 0;
      words >> x >> y;
      e.type = SDL_MOUSEMOTION;
      e.motion.x = x;
      e.motion.y = y;
      push(e);
    } else if (verb == "close") {
      e.type = SDL_WINDOWEVENT;
      e.window.event = SDL_WINDOWEVENT_CLOSE;
      push(e);
    } else if (verb == "frames") {
      std::string tag;
      words >> tag;
      std::fprintf(stderr, "frames %s %lu\n", tag.c_str(), g_frames.load());
      std::fflush(stderr);
    } else if (verb == "shot") {
      ++g_shots_wanted;
      // Makes sure a frame comes even when the player sleeps.
      e.type = SDL_WINDOWEVENT;
      e.window.event = SDL_WINDOWEVENT_EXPOSED;
      push(e);
    }
  }
}

void write_shot(const player::FrameShot& shot) {
  ++g_frames;
  if (g_shots_taken >= g_shots_wanted.load()) return;
  const unsigned n = ++g_shots_taken;
  const std::string name = "shot-" + std::to_string(n) + ".rgba";
  {
    std::ofstream out(name + ".part", std::ios::binary);
    out.precision(17);
    out << shot.width << ' ' << shot.height << ' ' << shot.t << ' ' << (shot.playing ? 1 : 0) << '\n';
    out.write(reinterpret_cast<const char*>(shot.pixels->data()), static_cast<std::streamsize>(shot.pixels->size()));
  }
  std::rename((name + ".part").c_str(), name.c_str());
  std::fprintf(stderr, "shot %u\n", n);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  player::RunOptions options;
  if (const char* spec = std::getenv("QUILLMOOR_TEST_RUNNER")) options.runner = scripted(spec);
  if (const char* path = std::getenv("QUILLMOOR_TEST_CONTROL")) {
    std::thread(control, std::string(path)).detach();
    options.frame_tap = write_shot;
  }
  if (const char* slow = std::getenv("QUILLMOOR_TEST_SLOW_STILL")) {
    options.still_load = [name = std::string(slow)](const std::filesystem::path& path) {
      if (path.filename() == name) {
        while (!std::filesystem::exists(name + ".open")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return player::images::load(path);
    };
  }
  const bool slow_gpu = std::getenv("QUILLMOOR_TEST_SLOW_GPU") != nullptr;
  const char* gpu_fails = std::getenv("QUILLMOOR_TEST_GPU_FAILS");
  if (slow_gpu || gpu_fails) {
    options.prepare_stage = [slow_gpu, fails = std::string(gpu_fails ? gpu_fails : "")] {
      return player::exporter::StagePrep::start([slow_gpu, fails]() -> std::expected<void, std::string> {
        while (slow_gpu && !std::filesystem::exists("gpu.open")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!fails.empty()) return std::unexpected(fails);
        return {};
      });
    };
  }
  return player::run_player_program(argc, argv, std::move(options));
}
