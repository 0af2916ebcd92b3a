// The checks an uploaded WAV file passes before it enters the store.

#include <algorithm>
#include <cmath>
#include <cstring>

#include <boost/endian/conversion.hpp>

#include "quillmoor/audio/mixer/wav.h"
#include "quillmoor/audio_service/files.h"

namespace quillmoor {
namespace {

constexpr Error kInvalidWav = Error::invalid("Invalid WAV");
constexpr Error kLimits = Error::invalid("WAV format or duration exceeds limits");
constexpr Error kInvalidSamples = Error::invalid("Invalid WAV samples");
constexpr Error kAmplitude = Error::invalid("Invalid WAV amplitude");
constexpr Error kTruncated = Error::invalid("Truncated WAV");
constexpr Error kTooLarge = Error::invalid("Audio upload exceeds 64 MiB");

constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 192000;
constexpr std::uint64_t kMaxFrames = 33554432;
constexpr std::uint64_t kMaxSeconds = 600;
constexpr float kMaxAmplitude = 8.0f;

}  // namespace

Result<std::uint64_t> checked_wav_frames(std::string_view bytes) {
  if (bytes.size() > Files::kMaxUpload) return fail(kTooLarge);
  auto header = audio::read_wav_header(bytes);
  if (!header || header->sample_width() == 0) return fail(kInvalidWav);
  const audio::WavFormat& h = *header;

  const std::uint64_t width = h.sample_width();
  const std::uint64_t samples = h.data_bytes / width;
  // The header may declare more data than was sent, so the smaller figure counts. 4000 declared
  // with 3000 present gives 3000.
  const std::uint64_t data_present = std::min<std::uint64_t>(h.data_bytes, bytes.size() - h.data_offset);
  if (h.channels > 2 || h.sample_rate < kMinRate || h.sample_rate > kMaxRate) return fail(kLimits);
  if (h.bits != 16 && h.bits != 24 && h.bits != 32) return fail(kLimits);
  if (samples < h.channels) return fail(kLimits);
  const std::uint64_t frames = samples / h.channels;
  // At 48000 Hz the time limit decides, at 28800000 frames. At 96000 Hz the frame cap decides,
  // after about 349 seconds.
  if (frames > kMaxFrames || frames > kMaxSeconds * h.sample_rate) return fail(kLimits);

  std::uint64_t read = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data()) + h.data_offset;
  if (h.is_float) {
    if (h.bits != 32 || width != 4) return fail(kInvalidSamples);
    for (; read < samples; ++read) {
      const std::uint64_t left = data_present - read * 4;
      if (left == 0) break;
      // With 16 bytes declared and 10 present, two floats are read and the 2 left over fail here.
      // With 8 present the loop ends early and the last check reports truncation.
      if (left < 4) return fail(kInvalidSamples);
      float v;
      const std::uint32_t raw = boost::endian::load_little_u32(data + read * 4);
      std::memcpy(&v, &raw, 4);
      // The finite test is needed because NaN compares false with the limit and would pass.
      if (!std::isfinite(v) || std::fabs(v) > kMaxAmplitude) return fail(kAmplitude);
    }
  } else {
    // Integers need no value check, only the bytes that hold them.
    if (width * 8 < h.bits || width > 4) return fail(kInvalidSamples);
    // Missing integer data is refused here, so read can be set to the full count without a loop.
    if (data_present < samples * width) return fail(kInvalidSamples);
    read = samples;
  }
  // Catches a stereo file with an odd sample: 2001 samples make 1000 frames, and 2000 differs from
  // 2001. The remainder test catches a partial last sample.
  if (read != samples || samples != frames * h.channels || h.data_bytes % width != 0) return fail(kTruncated);
  return frames;
}

}  // namespace quillmoor
