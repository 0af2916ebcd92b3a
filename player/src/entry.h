#pragma once

#include "app.h"
#include "exporter/gl_stage.h"
#include "exporter/runner.h"

namespace player {

// What the program hands to the App beyond its own start-up.
struct RunOptions {
  exporter::Runner runner = exporter::default_runner();
  FrameTap frame_tap;  // tests: sees every drawn window frame
  images::Images::Load still_load = images::load;
  // The export's GPU context made ahead of each export.
  exporter::PrepareStage prepare_stage = [] { return exporter::StagePrep::start(); };
};

// The whole player program: start-up, the link and the event loop on this
// thread, until the link or the window ends. Returns the exit code.
int run_player_program(int argc, char** argv, RunOptions options = {});

}  // namespace player
