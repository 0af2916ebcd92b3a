#pragma once

// The only way the app runs the pictures helper and the RAW converter: one
// run at a time app-wide, the source staged into a private job folder, each
// child under a deadline, an output limit and a re-check of the caller's
// access every 100 ms.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"
#include "quillmoor/fs/dir.h"

namespace quillmoor {

class Core;

namespace picture_process {

inline constexpr std::uint64_t kMaxSource = 134'217'728;
inline constexpr std::uint64_t kTempBudget = 536'870'912;
inline constexpr std::size_t kOutputLimit = 134'217'728;
inline constexpr std::size_t kMetadataLimit = 1'048'576;

// What must stay true while a run lasts: the origin is paired with this
// token hash, and each listed grant still belongs to it.
struct Access {
  std::string origin;
  std::string token_hash;
  std::vector<std::string> grant_ids;

  bool satisfied(const Core& core) const;
};

// One prepared child: program, arguments, working folder and environment
// changes (added "NAME=value" entries, removed names).
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::string> extra_env;
  std::vector<std::string> remove_env;
};

// Fixed limits; tests shorten them, production never does.
struct Seams {
  std::chrono::milliseconds slot_wait{std::chrono::seconds(120)};
  std::chrono::milliseconds child_limit{std::chrono::seconds(120)};
};

// Starts `command`, writes `input` and closes it, then reads its output to
// the end (at most `limit` bytes) and waits for it, while re-checking
// `access` every 100 ms. A failure kills the child; the access check after
// its end overrides every other outcome.
boost::asio::awaitable<Result<std::string>> execute(Core core, Command command, std::string input, Access access,
                                                    std::size_t limit, std::chrono::milliseconds child_limit);

}  // namespace picture_process

class Processor {
 public:
  // Creates "pictures-temp" in the settings directory and removes what
  // crashed runs left there (a live instance's job folders stay).
  static Result<Processor> create(const std::filesystem::path& settings_dir, picture_process::Seams seams = {});

  // One helper request on `source` (open for reading), converted from RAW
  // first when `raw`; the helper's standard output, or the error. The
  // caller may stop waiting at any point: the child is killed, the job
  // folder removed and the slot freed.
  boost::asio::awaitable<Result<std::string>> run(Core core, nlohmann::json request, confined::File source, bool raw,
                                                  picture_process::Access access) const;

  struct Shared;

 private:
  explicit Processor(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace quillmoor
