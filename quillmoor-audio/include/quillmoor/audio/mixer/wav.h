#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::audio {

// What a WAV file's header says: the last "fmt " chunk before the "data"
// chunk, the extensible form resolved to its sub-format.
struct WavFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;     // at least 1
  std::uint16_t bits = 0;         // bits per sample as declared
  std::uint16_t block_align = 0;  // bytes per frame
  bool is_float = false;          // else integer PCM
  std::uint64_t data_offset = 0;
  std::uint64_t data_bytes = 0;   // as the data chunk declares; the file may end sooner

  // Bytes one sample takes: the frame's block shared by its channels, which
  // may be wider than the bits need (24 bits in 4 bytes); 0 when the block
  // does not divide evenly.
  std::uint32_t sample_width() const {
    return channels != 0 && block_align % channels == 0 ? block_align / channels : 0;
  }
};

// Walks the RIFF chunks of a WAV file held in memory up to its "data" chunk.
// The error describes what is wrong with the header.
std::expected<WavFormat, std::string> read_wav_header(std::string_view bytes);

// Decodes a WAV file to one mono sample per frame (channels averaged).
// Refuses a rate other than `session_rate`: the engine never resamples.
std::expected<std::vector<float>, std::string> decode_wav_mono(const std::string& path, std::uint32_t session_rate);

// Mono 32-bit IEEE-float WAV: a float "fmt " chunk with its extension size,
// a "fact" chunk with the frame count, then the samples (58 header bytes).
class WavWriter {
 public:
  static constexpr std::size_t kHeaderBytes = 58;
  static constexpr std::size_t kBufferBytes = 8192;

  // Creates (or truncates) the file and writes the header; errors are
  // "create wav: …" and "wav writer: …".
  static std::expected<WavWriter, std::string> create(const std::string& path, std::uint32_t sample_rate);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  std::expected<void, std::string> write(float sample);
  // Flushes, fills in the RIFF and data sizes and closes. When the disk is
  // full the file is cut to the whole samples it holds and `samples()`
  // drops to their count.
  std::expected<void, std::string> finalize();
  std::uint64_t samples() const { return samples_; }

 private:
  WavWriter() = default;
  std::expected<void, std::string> flush();

  int fd_ = -1;
  std::vector<unsigned char> buffer_;
  std::uint64_t samples_ = 0;
  std::uint64_t on_disk_ = 0;  // bytes that reached the file
};

// The header bytes for `samples` mono float samples at `rate`.
std::vector<unsigned char> wav_float_header(std::uint32_t rate, std::uint64_t samples);

}  // namespace quillmoor::audio
