#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"

// The frame sets a page renders for its "graphics" and "composition" clips:
// which binary packets of a session pass on to the player, and whether every
// clip the project needs has its frames before an export may start. The app
// keeps no frame; it checks and counts.
namespace quillmoor::player_comps {

inline constexpr std::size_t kMinPacket = 4;
inline constexpr std::size_t kMaxPacket = 16'777'216;
inline constexpr std::uint32_t kMaxHeader = 4'096;
inline constexpr std::size_t kMaxKeyBytes = 1'024;
inline constexpr std::size_t kMaxSets = 64;
inline constexpr std::uint64_t kMaxSetFrames = 18'000;
inline constexpr std::uint64_t kMaxFrames = 72'000;
inline constexpr std::uint64_t kMaxHeldBytes = 134'217'728;
// What the PNG decoder may allocate, and the largest decoded frame.
inline constexpr std::uint64_t kMaxDecodedBytes = 67'108'864;

// Why a frame's PNG was refused.
enum class PngFault { invalid, dimensions, pixels };

// Reads a whole PNG file held in memory: its header must give `width` x
// `height`, it must not be animated (no "acTL" before the image data), its
// decoded size (row bytes of its own format x height) must be at most
// kMaxDecodedBytes, and its image data must decode to the end.
std::expected<void, PngFault> check_png(std::string_view file, std::uint32_t width, std::uint32_t height);

class Compositions {
 public:
  // One binary packet from the page, as received. On success the caller
  // relays the same bytes; every refusal is 400 "invalid_request" and leaves
  // the bookkeeping as it was.
  Status accept(std::string_view packet);

  // A newly accepted project (already validated): forgets every set and the
  // held bytes and records the clips that now need frames.
  void project(const nlohmann::ordered_json& project);

  // Every needed clip has a complete set (true when none is needed).
  bool complete() const;

  std::uint64_t held_bytes() const noexcept { return held_bytes_; }

 private:
  struct Set {
    std::string clip_id;
    std::uint64_t count = 0;
    std::set<std::uint64_t> frames;
    bool complete = false;
  };

  Status begin(const nlohmann::json& header, const std::string& key, std::string_view payload);
  Status frame(const nlohmann::json& header, const std::string& key, std::string_view payload);
  Status end(const std::string& key, std::string_view payload);

  std::set<std::string> needed_;
  std::map<std::string, Set> sets_;
  std::uint64_t held_bytes_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  double fps_ = 0;
};

}  // namespace quillmoor::player_comps
