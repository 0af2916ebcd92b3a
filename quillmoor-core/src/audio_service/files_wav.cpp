// The checks an uploaded WAV file passes before it enters the store.

#include <cmath>
#include <cstring>

#include "quillmoor/audio_service/files.h"

namespace quillmoor {
namespace {

constexpr Error kInvalidWav = Error::invalid("Invalid WAV");
constexpr Error kLimits = Error::invalid("WAV format or duration exceeds limits");
constexpr Error kInvalidSamples = Error::invalid("Invalid WAV samples");
constexpr Error kAmplitude = Error::invalid("Invalid WAV amplitude");
constexpr Error kTruncated = Error::invalid("Truncated WAV");
constexpr Error kTooLarge = Error::invalid("Audio upload exceeds 64 MiB");

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 192000;
constexpr std::uint64_t kMaxFrames = 33554432;
constexpr std::uint64_t kMaxSeconds = 600;
constexpr float kMaxAmplitude = 8.0f;

std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

struct Header {
  std::uint16_t format = 0;  // PCM or float, extensible resolved
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_declared = 0;  // as the data chunk says
  std::uint64_t data_present = 0;   // what the bytes actually hold of it
};

Result<Header> read_header(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint64_t n = bytes.size();
  if (n < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) return fail(kInvalidWav);
  Header h;
  bool have_fmt = false;
  std::uint64_t at = 12;
  for (;;) {
    if (n - at < 8) return fail(kInvalidWav);
    const unsigned char* chunk = p + at;
    const std::uint64_t size = le32(chunk + 4);
    at += 8;
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) return fail(kInvalidWav);
      h.data_offset = at;
      h.data_declared = size;
      h.data_present = std::min(size, n - at);
      break;
    }
    if (size > n - at) return fail(kInvalidWav);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return fail(kInvalidWav);
      const unsigned char* f = p + at;
      h.format = le16(f);
      h.channels = le16(f + 2);
      h.rate = le32(f + 4);
      h.block_align = le16(f + 12);
      h.bits = le16(f + 14);
      if (h.format == kFormatExtensible) {
        if (size < 40 || std::memcmp(f + 26, kGuidTail, sizeof kGuidTail) != 0) return fail(kInvalidWav);
        h.format = le16(f + 24);
      }
      if (h.format != kFormatPcm && h.format != kFormatFloat) return fail(kInvalidWav);
      if (h.channels == 0 || h.block_align == 0 || h.block_align % h.channels != 0) return fail(kInvalidWav);
      have_fmt = true;
    }
    at += size + (size & 1);
    if (at > n) return fail(kInvalidWav);
  }
  return h;
}

}  // namespace

Result<std::uint64_t> checked_wav_frames(std::string_view bytes) {
  if (bytes.size() > Files::kMaxUpload) return fail(kTooLarge);
  auto header = read_header(bytes);
  if (!header) return std::unexpected(header.error());
  const Header& h = *header;

  const std::uint64_t width = h.block_align / h.channels;  // bytes a sample takes
  const std::uint64_t samples = h.data_declared / width;
  if (h.channels > 2 || h.rate < kMinRate || h.rate > kMaxRate) return fail(kLimits);
  if (h.bits != 16 && h.bits != 24 && h.bits != 32) return fail(kLimits);
  if (samples < h.channels) return fail(kLimits);
  const std::uint64_t frames = samples / h.channels;
  if (frames > kMaxFrames || frames > kMaxSeconds * h.rate) return fail(kLimits);

  std::uint64_t read = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data()) + h.data_offset;
  if (h.format == kFormatFloat) {
    if (h.bits != 32 || width != 4) return fail(kInvalidSamples);
    for (; read < samples; ++read) {
      const std::uint64_t left = h.data_present - read * 4;
      if (left == 0) break;
      if (left < 4) return fail(kInvalidSamples);
      float v;
      const std::uint32_t raw = le32(data + read * 4);
      std::memcpy(&v, &raw, 4);
      if (!std::isfinite(v) || std::fabs(v) > kMaxAmplitude) return fail(kAmplitude);
    }
  } else {
    // Integers need no value check, only the bytes that hold them.
    if (width * 8 < h.bits || width > 4) return fail(kInvalidSamples);
    if (h.data_present < samples * width) return fail(kInvalidSamples);
    read = samples;
  }
  if (read != samples || samples != frames * h.channels || h.data_declared % width != 0) return fail(kTruncated);
  return frames;
}

}  // namespace quillmoor
