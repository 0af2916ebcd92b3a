#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/driver.h"

// Drives the test host's window seams: SDL input events into the real
// queue, and drawn window frames read back before they are presented.
namespace player::testing {

struct Shot {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double t = 0;
  bool playing = false;
  std::vector<std::uint8_t> rgba;

  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
  // Whether the pixel is within `tolerance` of (r, g, b) on every channel.
  bool near(std::uint32_t x, std::uint32_t y, int r, int g, int b, int tolerance = 3) const {
    const auto* p = at(x, y);
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
  }
  std::string describe(std::uint32_t x, std::uint32_t y) const {
    const auto* p = at(x, y);
    return "(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + ") at t " +
           std::to_string(t);
  }
};

class WindowControl {
 public:
  // The options for a test host that reads this control.
  Driver::Options options() const {
    Driver::Options o;
    o.program = PLAYER_TEST_HOST;
    o.env["QUILLMOOR_TEST_CONTROL"] = fifo_;
    o.env["QUILLMOOR_TEST_RUNNER"] = "count:1";
    return o;
  }
  // Returns once the player has handled every command sent before: the
  // link and the control are two paths into its queue.
  static void settle(Driver& player) {
    player.send(nlohmann::json{{"type", "export"}, {"options", {{"mode", "crf"}}}});
    player.wait_for("export-done");
  }
  WindowControl() { ::mkfifo(fifo_.c_str(), 0600); }
  ~WindowControl() {
    if (fd_ >= 0) ::close(fd_);
  }

  // After the player started: waits for its reading end.
  void open() { fd_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC); }
  void line(const std::string& text) {
    const std::string l = text + "\n";
    if (::write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
  }
  void key(int sym, bool shift = false) { line("key " + std::to_string(sym) + (shift ? " shift" : "")); }

  // The next frame the player draws.
  Shot shot(Driver& player) {
    line("shot");
    const std::string name = "shot " + std::to_string(++shots_) + "\n";
    if (!player.wait_stderr(name)) return {};
    std::ifstream in(player.folder() / ("shot-" + std::to_string(shots_) + ".rgba"), std::ios::binary);
    Shot s;
    int playing = 0;
    in >> s.width >> s.height >> s.t >> playing;
    in.get();
    s.playing = playing != 0;
    s.rgba.resize(static_cast<std::size_t>(s.width) * s.height * 4);
    in.read(reinterpret_cast<char*>(s.rgba.data()), static_cast<std::streamsize>(s.rgba.size()));
    in.close();
    std::filesystem::remove(player.folder() / ("shot-" + std::to_string(shots_) + ".rgba"));
    return s;
  }

 private:
  quillmoor::test::TempDir dir_;
  std::string fifo_ = (dir_.path() / "control").string();
  int fd_ = -1;
  unsigned shots_ = 0;
};

}  // namespace player::testing
