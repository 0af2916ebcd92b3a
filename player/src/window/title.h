#pragma once

#include <string>

// Pieces of the window title.
namespace player::window {

// "hh:mm:ss:ff" of time t at the project's rate (30 when it is 1 or less);
// negative times count as 0.
std::string timecode(double t, double fps);

// The process's peak resident memory as "{GB} GB" with two decimals, or
// "unknown" when the system does not say.
std::string peak_ram();

}  // namespace player::window
