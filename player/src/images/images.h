#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "images/rgba.h"

// Still images, decoded once per process off the main thread.
namespace player::images {

// The largest side a picture keeps: the largest texture the GPU is asked for.
inline constexpr std::uint32_t kMaxSide = 8192;
// The most pixels a still may declare before anything is decoded: 512 MiB of RGBA.
inline constexpr std::uint64_t kMaxPixels = 134'217'728;

// Width and height a PNG, JPEG, WebP, TIFF, GIF or BMP file declares in its
// header; nothing when the bytes are none of these or give no size.
std::optional<std::pair<std::uint32_t, std::uint32_t>> declared_size(std::span<const std::uint8_t> bytes);

// Decodes one still: the image decoder with the file's orientation applied,
// else FFmpeg through the hardened opening; fitted within 8192 × 8192.
std::expected<Rgba, std::string> load(const std::filesystem::path& path);

// The cache of decoded stills, keyed by resolved path, with one loader thread.
class Images {
 public:
  // Paths waiting for the loader past this many are refused until it has
  // room: the frame loop asks for every shown still on every frame, so a
  // refused one is asked for again.
  static constexpr std::size_t kQueueRoom = 64;
  // What decodes one still; `load` unless a test gives another.
  using Load = std::function<std::expected<Rgba, std::string>(const std::filesystem::path&)>;

  // Starts the "images" thread; the player stops when it cannot.
  explicit Images(Load decode = load);
  ~Images();
  Images(const Images&) = delete;
  Images& operator=(const Images&) = delete;

  // The picture once it is ready; a path seen for the first time is queued
  // when the queue has room.
  std::optional<SharedRgba> get(const std::filesystem::path& path);
  // Whether some still is queued or being decoded.
  bool pending() const;

 private:
  struct Pending {};
  struct Failed {};
  using State = std::variant<Pending, SharedRgba, Failed>;
  struct Shared {
    Load decode;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::filesystem::path> queue;
    bool closed = false;
    std::map<std::filesystem::path, State> states;
  };
  static void loader(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace player::images
