#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quillmoor/base/clock.h"
#include "quillmoor/base/error.h"
#include "quillmoor/grants/grants.h"

namespace quillmoor {
class Core;
}

// One native export of a session: decided before the player starts it,
// re-checked while it runs, published into the granted folder at the end.
namespace quillmoor::player_export {

inline constexpr std::uint64_t kOutputLimit = 1'073'741'824;
inline constexpr double kMaxDuration = 7'200;

// The latest start + duration of any clip on any track (disabled ones and
// every clip type included); a missing or non-numeric value counts as 0.
double project_duration(const nlohmann::ordered_json& project);

// Seams for tests: production code always uses the defaults.
struct PublishSeams {
  // Runs after the copy is staged, before the final check and commit.
  std::function<void()> before_recheck;
};

class Export {
 public:
  static constexpr auto kLifetime = std::chrono::seconds(1800);
  static constexpr auto kCancelGrace = std::chrono::seconds(10);

  // Checks an "export" command against the caller's grant and the last
  // project (JSON null before any); on success the command's "options" is
  // the normalized object the player receives.
  static Result<Export> start(const Core& core, std::string_view origin, std::string_view token_hash,
                              nlohmann::ordered_json& command, const nlohmann::ordered_json& project);

  // The caller is still paired with this token, the grant is still its
  // active one, and it is still live and writable.
  bool authorized(const Core& core, std::string_view origin, std::string_view token_hash) const;

  // The page's "export-cancel": the session ends kCancelGrace from `now`
  // unless the player reports first.
  void cancel(MonoTime now);

  // Copies the player's output into the granted folder under the export's
  // name, without overwriting; gives the published path. The copy runs on
  // `pool`; a caller that stops waiting leaves nothing behind.
  static boost::asio::awaitable<Result<std::string>> publish(Export exported, Core core, std::string origin,
                                                             std::string token_hash, std::filesystem::path output,
                                                             boost::asio::any_io_executor pool,
                                                             PublishSeams seams = {});

  const Grant& grant() const noexcept { return grant_; }
  const std::string& file_name() const noexcept { return file_name_; }
  MonoTime deadline() const noexcept { return deadline_; }
  bool cancelled() const noexcept { return cancelled_; }

 private:
  Export(Grant grant, std::string file_name, MonoTime deadline)
      : grant_(std::move(grant)), file_name_(std::move(file_name)), deadline_(deadline) {}

  Grant grant_;
  std::string file_name_;
  MonoTime deadline_;
  bool cancelled_ = false;
};

}  // namespace quillmoor::player_export
