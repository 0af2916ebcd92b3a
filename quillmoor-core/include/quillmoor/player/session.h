#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "quillmoor/player/staging.h"

// The limits and seams of a native player session: a page (or a render
// job's driver) joined through the app to one player process, relaying the
// link both ways while the page's access is re-checked. The session's loop
// runs beside the app's other socket loops; the player's own state, staging,
// commands and export are here.
namespace quillmoor::player {

inline constexpr std::size_t kCommandTextMax = 2'097'152;
inline constexpr std::uint32_t kMessagesPerTick = 120;
inline constexpr std::uint64_t kTempFolderLimit = 10'737'418'240;

// The session's time limits. Tests shorten them; the app keeps the defaults.
struct Timing {
  using Duration = std::chrono::steady_clock::duration;
  Duration auth{};  // the first message's; zero means Config::ws_auth_timeout
  Duration send = std::chrono::seconds(5);    // every message to the page
  Duration close = std::chrono::seconds(1);   // the final error and the close frame
  Duration command = std::chrono::seconds(125);
  Duration publish = std::chrono::seconds(120);
  Duration tick = std::chrono::seconds(1);
};

// Seams for tests: production code always uses the defaults.
struct SessionSeams {
  Timing timing;
  // Where staging copies and publication run; empty means the app's blocking pool.
  boost::asio::any_io_executor pool;
  StagingSeams staging;
};

}  // namespace quillmoor::player
