#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/yuv420.h"

struct AVFrame;

// The live preview's H.264 encoder thread and the byte work around it.
namespace player::stream {

// Picture buffers handed back once encoded, so that a frame never costs a
// fresh multi-megabyte allocation (and the page faults of touching it).
class Spares {
 public:
  explicit Spares(std::size_t keep) : keep_(keep) {}
  // A buffer given back earlier (its size as it was), or an empty one.
  std::vector<std::uint8_t> take();
  void give(std::vector<std::uint8_t> bytes);

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::size_t keep_;
};

// One picture to encode: NV12 (W·H luma bytes, then W·H/2 interleaved
// chroma), top-down RGBA rows (W·4 bytes each, alpha ignored), which the
// encoder thread turns into the encoder's own 4:2:0 planes in one pass, or a
// decoded NV12 picture of any size (BT.709 video range), which it scales to
// W × H.
struct Job {
  std::vector<std::uint8_t> nv12;
  std::vector<std::uint8_t> rgba;
  std::shared_ptr<const AVFrame> picture;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double t = 0;
  bool key = false;
  // Where the RGBA buffer goes once encoded.
  std::shared_ptr<Spares> spares;
};

// The RGBA jobs' conversion into the encoder's planes.
using gpu::Planes;
using gpu::rgba_to_yuv420;

// One encoded picture in Annex-B form.
struct Packet {
  std::vector<std::uint8_t> bytes;
  std::string codec;
  double t = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float encode_ms = 0;
  bool key = false;
};

// max(⌊W · H · 60 · 0.1⌋, 3,000,000) bit/s.
std::int64_t bit_rate(std::uint32_t width, std::uint32_t height);

// A packet in Annex-B: unchanged when it starts with a start code, else its
// length-prefixed units with start codes; `extradata` tells the prefix size.
std::expected<std::vector<std::uint8_t>, std::string> annex_b(std::span<const std::uint8_t> packet,
                                                              std::span<const std::uint8_t> extradata);

// The parameter sets of the encoder's extra data as Annex-B units.
std::expected<std::vector<std::uint8_t>, std::string> parameter_sets(std::span<const std::uint8_t> extradata);

// "avc1." and profile, constraints and level of the first sequence parameter set.
std::optional<std::string> codec_string(std::span<const std::uint8_t> annex_b);

// The thread body: takes jobs until `next` gives none and hands each job's
// packets to `send`, ending when `send` says nobody receives them.
void encode_loop(const std::function<std::optional<Job>()>& next,
                 const std::function<bool(std::vector<Packet>)>& send);

}  // namespace player::stream
