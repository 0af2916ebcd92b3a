// The player with export runners chosen by QUILLMOOR_TEST_RUNNER, so tests
// can drive the export thread without an encoder:
//   count:N      reports 1..N of N, then writes an empty output file
//   throw:TEXT   throws TEXT
//   wait         reports 0 of 1 and waits until the export is cancelled
#include <cstdlib>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
  player::RunOptions options;
  if (const char* spec = std::getenv("QUILLMOOR_TEST_RUNNER")) options.runner = scripted(spec);
  return player::run(argc, argv, std::move(options));
}
