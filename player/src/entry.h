#pragma once

#include "exporter/runner.h"

namespace player {

// What the program hands to the App beyond its own start-up.
struct RunOptions {
  exporter::Runner runner = exporter::default_runner();
};

// The whole program: start-up, the link and the event loop on this thread.
// Returns the exit code.
int run(int argc, char** argv, RunOptions options = {});

}  // namespace player
