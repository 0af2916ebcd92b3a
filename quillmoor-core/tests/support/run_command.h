#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace quillmoor::testing {

struct CommandResult {
  int exit_code;
  std::string out;
};

// Runs a shell command line written by the test itself and collects its output.
inline CommandResult run_command(const std::string& command) {
  CommandResult result{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace quillmoor::testing
