#pragma once

#include "app.h"
#include "exporter/runner.h"

namespace player {

// What the program hands to the App beyond its own start-up.
struct RunOptions {
  exporter::Runner runner = exporter::default_runner();
  FrameTap frame_tap;  // tests: sees every drawn window frame
  images::Images::Load still_load = images::load;
};

// The whole program: start-up, the link and the event loop on this thread.
// Returns the exit code.
int run(int argc, char** argv, RunOptions options = {});

}  // namespace player
