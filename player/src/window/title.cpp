/*
 * Formats two independent pieces of text for the window title: a time as a timecode, and the
 * process's peak memory.
 */
#include "window/title.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace player::window {

std::string timecode(double t, double fps) {
  const double f = fps > 1 ? fps : 30;
  const auto n = std::max<std::int64_t>(static_cast<std::int64_t>(std::round(f)), 1);
  // Counted at the exact rate, then split by the rounded one: 10 s at 29.97 is frame 300, and 300
  // / 30 gives 00:00:10:00.
  const auto g = static_cast<std::int64_t>(std::round((t > 0 ? t : 0.0) * f));
  const std::int64_t seconds = g / n;
  return fmt::format("{:02}:{:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60, g % n);
}

std::string peak_ram() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return "unknown";
  // Linux reports kibibytes.
  const double bytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
  return fmt::format("{:.2f} GB", bytes / 1e9);
}

}  // namespace player::window
