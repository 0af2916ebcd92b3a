// Decodes one file the way the player does and says how it went, so that a
// test can read the peak memory of a process that did nothing else.
//   player_decode_probe image PATH   the still-image road
//   player_decode_probe png PATH     the composition-frame decoder
// The last line is "peak {KiB}".
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "comps/comps.h"
#include <sstream>
#include "images/images.h"

// The peak resident memory of this process alone, in KiB, as the kernel keeps it.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int run(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view what = argv[1];
  if (what == "image") {
    auto picture = player::images::load(argv[2]);
    if (!picture) {
      std::printf("%s\n", picture.error().c_str());
      return 3;
    }
    std::printf("%ux%u\n", picture->width, picture->height);
    return 0;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto picture = player::comps::decode_png({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!picture) {
    std::printf("%s\n", picture.error().c_str());
    return 3;
  }
  std::printf("%ux%u\n", picture->width, picture->height);
  return 0;
}

int main(int argc, char** argv) {
  const int code = run(argc, argv);
  std::printf("peak %ld\n", peak_kb());
  return code;
}
