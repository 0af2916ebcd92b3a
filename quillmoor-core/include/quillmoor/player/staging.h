#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "quillmoor/base/clock.h"
#include "quillmoor/base/error.h"
#include "quillmoor/fs/dir.h"

namespace quillmoor {
class Core;
}

// A project's media in a native session's folder (clones, links of the
// opened files, or copies): the player reads nothing else, and only under
// hashed names.
namespace quillmoor::player {

// Seams for tests: production code always uses the defaults.
struct StagingSeams {
  // Runs on the copying thread after each chunk is written (counted from 1).
  std::function<void(std::uint64_t chunk)> after_chunk;
  // Asked for each source: true copies it, as on a system that neither
  // clones nor links.
  std::function<bool()> copy_only;
};

// What one session has staged. Owned by the session; grows, never shrinks.
class Staging {
 public:
  static constexpr std::size_t kMaxSources = 64;
  // The whole "player-temp" folder may hold this much, counting what was
  // there when the session started plus kSessionReserve for its output.
  static constexpr std::uint64_t kBudget = 10'737'418'240;
  static constexpr std::uint64_t kSessionReserve = 1'073'741'824;
  static constexpr std::size_t kChunk = 65'536;
  static constexpr auto kTimeout = std::chrono::seconds(120);

  // `folder` is the session folder; `existing` the bytes under "player-temp"
  // at the session's start. Copies run on `pool`.
  static Result<Staging> create(const std::filesystem::path& folder, std::uint64_t existing,
                                boost::asio::any_io_executor pool, StagingSeams seams = {});

  // Source key -> staged file name.
  const std::map<std::string, std::string>& staged() const noexcept { return staged_; }
  // Every grant or picked-file id through which a source was opened.
  const std::set<std::string>& grants() const noexcept { return grants_; }
  std::uint64_t budget() const noexcept { return budget_; }
  // The page's name of the first staged file that `text` names, as the
  // player's messages name them; nothing when it names none.
  std::optional<std::string> page_name_in(std::string_view text) const;

  // Every staged source's grant still lets this caller read it.
  bool authorized(const Core& core, std::string_view origin, std::string_view token_hash) const;

 private:
  friend boost::asio::awaitable<Status> stage_project(Core core, std::string origin, std::string token_hash,
                                                      Staging& staging, nlohmann::ordered_json& project,
                                                      std::string* failed);
  // One clip's source: the name it is staged under (copied now, or earlier).
  boost::asio::awaitable<Result<std::string>> stage_one(const Core& core, const std::string& origin,
                                                        const std::string& token_hash, const std::string& name,
                                                        MonoTime deadline, boost::asio::steady_timer& bound);
  Staging(confined::Dir folder, std::uint64_t budget, boost::asio::any_io_executor pool, StagingSeams seams)
      : folder_(std::move(folder)), budget_(budget), pool_(std::move(pool)), seams_(std::move(seams)) {}

  confined::Dir folder_;
  std::map<std::string, std::string> staged_;
  std::map<std::string, std::string> page_names_;  // staged file name -> the page's name
  std::set<std::string> grants_;
  std::uint64_t budget_;
  boost::asio::any_io_executor pool_;
  StagingSeams seams_;
};

// Stages every source that a clip's "file" names into the session folder
// (once per source key) and rewrites the clips to the staged names, in
// place; "strandelMediaSources" becomes null. A source is cloned or linked
// where the folder's file system allows it, else copied; only copies count
// against the budget. Bounded by Staging::kTimeout. The first failing source
// decides the error; sources staged before it stay. A copy that fails leaves
// no file behind and gives its bytes back. When the failure is the
// source's own (it does not open, or its format is refused), `failed`, when
// given, receives the page's name of it.
boost::asio::awaitable<Status> stage_project(Core core, std::string origin, std::string token_hash,
                                             Staging& staging, nlohmann::ordered_json& project,
                                             std::string* failed = nullptr);

}  // namespace quillmoor::player
