/*
 * Reads WAV files into mono float samples and writes mono 32-bit float ones. For reading,
 * walk_chunks finds the format and the data chunk through a callback, so it serves both bytes in
 * memory and an open file; read_header adds the checks the decoder depends on, and decode_wav_mono
 * averages the channels. For writing, a WavWriter puts down a header with zero counts, collects
 * samples in a buffer, and fills in the real sizes when finalized. A writer must therefore be
 * finalized for its header to match its contents.
 */
#include "quillmoor/audio/mixer/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include <boost/endian/conversion.hpp>

namespace quillmoor::audio {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
// The extensible form carries this tag; the actual one is in the first two bytes of its sub-format
// GUID.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// Where the written header keeps what completing the file fills in.
constexpr std::size_t kRiffSizeAt = 4;
// The 12-byte RIFF head, the 26-byte fmt chunk and the 8-byte head of the fact chunk come first:
// 12 + 26 + 8 = 46. The data size follows 4 bytes of frame count and 4 of "data", at 54.
constexpr std::size_t kFactFramesAt = 46;
constexpr std::size_t kDataSizeAt = 54;
// The tail every standard sub-format GUID shares after its 16-bit tag.
constexpr std::array<unsigned char, 14> kGuidTail{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                  0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

using boost::endian::load_little_s16;
using boost::endian::load_little_s24;
using boost::endian::load_little_s32;
using boost::endian::load_little_u16;
using boost::endian::load_little_u32;
using boost::endian::store_little_u16;
using boost::endian::store_little_u32;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads up to n bytes at an offset of the file; returns how many there were.
using ReadAt = std::function<std::size_t(std::uint64_t at, unsigned char* out, std::size_t n)>;

// The one walk over a WAV file's chunks, for the store's check and the decoder.
std::expected<WavFormat, std::string> walk_chunks(const ReadAt& read_at) {
  unsigned char riff[12];
  if (read_at(0, riff, 12) != 12) return std::unexpected(std::string("file too short for a RIFF header"));
  // The RIFF size in bytes 4 to 7 is not consulted; the walk relies on the chunks alone.
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::unexpected(std::string("not a RIFF/WAVE file"));
  WavFormat fmt;
  bool have_fmt = false;
  std::uint64_t at = 12;
  // Ends at the data chunk or when a chunk head cannot be read in full. Each pass moves on by at
  // least the 8 bytes of a head, so even empty chunks cannot hold it up.
  for (;;) {
    // A chunk cut short leaves no room for the data chunk's header after it.
    unsigned char head[8];
    if (read_at(at, head, 8) != 8) return std::unexpected(std::string("no data chunk"));
    at += 8;
    const std::uint32_t size = load_little_u32(head + 4);
    if (std::memcmp(head, "data", 4) == 0) {
      // The walk stops at the data chunk, so a fmt chunk behind it would not be seen.
      if (!have_fmt) return std::unexpected(std::string("data chunk before fmt chunk"));
      fmt.data_offset = at;
      // This is the size the header claims, not compared here with what the file holds.
      fmt.data_bytes = size;
      return fmt;
    }
    if (std::memcmp(head, "fmt ", 4) == 0) {
      // The fields end at byte 40 of the extensible form; a longer chunk's
      // tail is skipped with the chunk.
      unsigned char body[40] = {};
      const std::size_t want = std::min<std::size_t>(size, sizeof body);
      // The basic fields take 16 bytes, so a smaller chunk cannot be used. Bytes beyond a shorter
      // chunk stay zero in `body`.
      if (size < 16 || read_at(at, body, want) != want) return std::unexpected(std::string("malformed fmt chunk"));
      std::uint16_t tag = load_little_u16(body);
      fmt.channels = load_little_u16(body + 2);
      fmt.sample_rate = load_little_u32(body + 4);
      fmt.block_align = load_little_u16(body + 12);
      fmt.bits = load_little_u16(body + 14);
      if (tag == kFormatExtensible) {
        if (size < 40) return std::unexpected(std::string("malformed extensible fmt chunk"));
        // The GUID starts at byte 24: two bytes of format tag, then the 14 bytes shared by the
        // standard sub-formats.
        const unsigned char* guid = body + 24;
        if (std::memcmp(guid + 2, kGuidTail.data(), kGuidTail.size()) != 0)
          return std::unexpected(std::string("unknown sub-format"));
        tag = load_little_u16(guid);
      }
      if (tag != kFormatPcm && tag != kFormatFloat)
        return std::unexpected("unsupported format tag " + std::to_string(tag));
      if (fmt.channels == 0) return std::unexpected(std::string("no channels"));
      fmt.is_float = tag == kFormatFloat;
      have_fmt = true;
    }
    // Chunks are padded to an even length, so a size of 7 moves on by 8. The sum is made at 64
    // bits, as a size near 2^32 would otherwise wrap and send the walk backwards.
    at += std::uint64_t(size) + (size & 1);
  }
}

// The header as the decoder takes it: integer samples fill their bits'
// bytes at the start of a container that may be wider; floats are refused
// only at their first sample when they are not 4 bytes wide.
std::expected<WavFormat, std::string> read_header(std::FILE* f) {
  auto header = walk_chunks([f](std::uint64_t at, unsigned char* out, std::size_t n) -> std::size_t {
    // A failed seek counts as nothing read, which the walk reports like a short file.
    return ::fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 ? std::fread(out, 1, n, f) : 0;
  });
  if (!header) return header;
  const WavFormat& fmt = *header;
  if (fmt.sample_rate == 0) return std::unexpected(std::string("sample rate 0"));
  if (fmt.is_float) {
    if (fmt.bits != 32) return std::unexpected("unsupported float bit depth " + std::to_string(fmt.bits));
  } else {
    if (fmt.bits != 8 && fmt.bits != 16 && fmt.bits != 24 && fmt.bits != 32)
      return std::unexpected("unsupported integer bit depth " + std::to_string(fmt.bits));
    // 24 bits may sit in a 4-byte container but not in a 2-byte one. This also refuses a width of
    // 0, which the division below depends on.
    if (fmt.sample_width() * 8 < fmt.bits || fmt.sample_width() > 4)
      return std::unexpected(std::string("block alignment does not match the format"));
  }
  const std::uint64_t sample_bytes = fmt.is_float ? 4 : fmt.sample_width();
  // 16-bit stereo uses 4 bytes a frame, so 10 bytes of data are refused: they make 5 samples,
  // which two channels cannot share evenly.
  if (fmt.data_bytes % sample_bytes != 0 || (fmt.data_bytes / sample_bytes) % fmt.channels != 0)
    return std::unexpected(std::string("data chunk does not hold whole frames"));
  // Leaves the file at the first sample, where decode_wav_mono starts reading.
  if (::fseeko(f, static_cast<off_t>(fmt.data_offset), SEEK_SET) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return header;
}

}  // namespace

// Takes the start of a file, which need only reach through the head of the data chunk. It does not
// apply the bit depth and sample rate checks of read_header, so a header accepted here may still
// be refused by the decoder.
std::expected<WavFormat, std::string> read_wav_header(std::string_view bytes) {
  return walk_chunks([bytes](std::uint64_t at, unsigned char* out, std::size_t n) -> std::size_t {
    // Chunk sizes can send the walk beyond the end; without this test the subtraction below would
    // wrap around.
    if (at >= bytes.size()) return 0;
    const std::size_t got = std::min<std::uint64_t>(n, bytes.size() - at);
    std::memcpy(out, bytes.data() + at, got);
    return got;
  });
}

std::expected<std::vector<float>, std::string> decode_wav_mono(const std::string& path, std::uint32_t session_rate) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected("wav open: " + std::string(std::strerror(errno)));
  auto header = read_header(file.get());
  if (!header) return std::unexpected("wav open: " + header.error());
  const WavFormat fmt = *header;
  // Nothing is resampled: the file has to be at the session's rate already.
  if (fmt.sample_rate != session_rate)
    return std::unexpected("sample rate mismatch: wav=" + std::to_string(fmt.sample_rate) +
                           " session=" + std::to_string(session_rate) + " (resample upstream)");
  const std::uint32_t width = fmt.is_float ? 4 : fmt.sample_width();
  if (fmt.is_float && fmt.block_align != 4u * fmt.channels && fmt.data_bytes > 0)
    return std::unexpected(std::string("wav read: float samples are not 4 bytes wide"));
  const std::uint64_t total = fmt.data_bytes / width;
  const std::uint32_t channels = fmt.channels;
  // Maps full scale to 1: 16-bit samples are divided by 32768, so -32768 becomes -1.0. The 64-bit
  // constant lets the shift reach 31 without overflowing an int.
  const float scale = fmt.is_float ? 1.0f : 1.0f / float(1ull << (fmt.bits - 1));

  // Reserve only what the file can really hold: a header may claim more.
  std::uint64_t available_bytes = 0;
  // If the size cannot be read, nothing is reserved and the vector simply grows as samples arrive.
  if (struct stat sb; ::fstat(::fileno(file.get()), &sb) == 0 && std::uint64_t(sb.st_size) > fmt.data_offset)
    available_bytes = std::uint64_t(sb.st_size) - fmt.data_offset;
  std::vector<float> out;
  try {
    out.reserve(static_cast<std::size_t>(std::min(total, available_bytes / width) / channels));
  } catch (const std::exception&) {
    return std::unexpected(std::string("wav read: not enough memory for the samples"));
  }
  // Holds a whole number of samples, so none is split between two reads.
  std::vector<unsigned char> block(std::size_t(width) * 16384);
  std::uint64_t done = 0;
  // Both are kept across blocks, because a frame can be split between two: 16384 samples in 3
  // channels are 5461 frames and one sample over.
  float sum = 0.0f;
  std::uint32_t in_frame = 0;
  while (done < total) {
    const std::uint64_t want = std::min<std::uint64_t>(total - done, block.size() / width);
    const std::size_t got = std::fread(block.data(), 1, want * width, file.get());
    // A file shorter than its header claims is an error; the samples decoded so far are not
    // returned.
    if (got != want * width) return std::unexpected(std::string("wav read: unexpected end of file"));
    for (std::uint64_t i = 0; i < want; ++i) {
      const unsigned char* p = block.data() + i * width;
      float v;
      if (fmt.is_float) {
        std::uint32_t bits = load_little_u32(p);
        std::memcpy(&v, &bits, 4);
      } else {
        std::int32_t s;
        switch (fmt.bits) {
          // 8-bit WAV samples are unsigned with silence at 128, unlike the wider ones.
          case 8: s = std::int32_t(p[0]) - 128; break;
          case 16: s = load_little_s16(p); break;
          case 24: s = load_little_s24(p); break;
          default: s = load_little_s32(p); break;
        }
        v = float(s) * scale;
      }
      sum += v;
      if (++in_frame == channels) {
        // Stereo samples of 0.5 and -0.1 give 0.2. Taking the mean keeps the result within the
        // range of the inputs.
        out.push_back(channels == 1 ? sum : sum / float(channels));
        sum = 0.0f;
        in_frame = 0;
      }
    }
    done += want;
  }
  return out;
}

// The form readers expect of float samples: the float tag with its
// (empty) extension size, and the frame count in a "fact" chunk as every
// format other than integer PCM carries.
std::vector<unsigned char> wav_float_header(std::uint32_t rate, std::uint64_t samples) {
  std::vector<unsigned char> h(WavWriter::kHeaderBytes, 0);
  const std::uint64_t data = samples * 4;
  // The size fields have 32 bits. A longer recording gets the largest value instead of one that
  // has wrapped to something small.
  const auto clamp32 = [](std::uint64_t v) { return std::uint32_t(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); };
  std::memcpy(&h[0], "RIFF", 4);
  // Counts everything after the first 8 bytes: with a 58-byte header, 1000 samples give 50 + 4000
  // = 4050.
  store_little_u32(&h[kRiffSizeAt], clamp32(WavWriter::kHeaderBytes - 8 + data));
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  // 16 bytes of basic fields and 2 for the extension size.
  store_little_u32(&h[16], 18);
  store_little_u16(&h[20], kFormatFloat);
  store_little_u16(&h[22], 1);
  store_little_u32(&h[24], rate);
  store_little_u32(&h[28], rate * 4);
  store_little_u16(&h[32], 4);
  store_little_u16(&h[34], 32);
  store_little_u16(&h[36], 0);
  std::memcpy(&h[38], "fact", 4);
  store_little_u32(&h[42], 4);
  store_little_u32(&h[kFactFramesAt], clamp32(samples));
  std::memcpy(&h[50], "data", 4);
  store_little_u32(&h[kDataSizeAt], clamp32(data));
  return h;
}

std::expected<WavWriter, std::string> WavWriter::create(const std::string& path, std::uint32_t sample_rate) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("create wav: " + std::string(std::strerror(errno)));
  WavWriter w;
  w.fd_ = fd;
  w.buffer_.reserve(kBufferBytes);
  auto header = wav_float_header(sample_rate, 0);
  w.buffer_.insert(w.buffer_.end(), header.begin(), header.end());
  // Written out at once, because finalize() later patches the header in place and needs it on
  // disk. On failure, the writer's destructor closes the file.
  if (auto r = w.flush(); !r) return std::unexpected("wav writer: " + r.error());
  return w;
}

// The source is left with -1 as its descriptor, so its destructor closes nothing and its write()
// and finalize() report a closed writer.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      samples_(other.samples_),
      on_disk_(other.on_disk_) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed without being finalized, so its buffered samples are dropped;
    // finalize it before assigning over it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    samples_ = other.samples_;
    on_disk_ = other.on_disk_;
  }
  return *this;
}

// Only closes. Without finalize(), samples still buffered are lost and the header keeps its zero
// counts.
WavWriter::~WavWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> WavWriter::flush() {
  std::size_t off = 0;
  std::expected<void, std::string> r;
  while (off < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + off, buffer_.size() - off);
    // A signal interrupted the call before anything was written, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r = std::unexpected(std::string(n < 0 ? std::strerror(errno) : "no progress"));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // What reached the file is never written again.
  on_disk_ += off;
  // After a failure the unwritten rest stays at the front of the buffer, and the next flush goes
  // on from exactly there.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(off));
  return r;
}

std::expected<void, std::string> WavWriter::write(float sample) {
  if (fd_ < 0) return std::unexpected(std::string("writer is closed"));
  std::uint32_t bits;
  std::memcpy(&bits, &sample, 4);
  unsigned char b[4];
  store_little_u32(b, bits);
  buffer_.insert(buffer_.end(), b, b + 4);
  // Counts samples accepted, not samples on disk; finalize() corrects the count if the last flush
  // fails.
  ++samples_;
  if (buffer_.size() >= kBufferBytes) return flush();
  return {};
}

// Flushes the rest, patches the header and closes the file, whatever the outcome. The writer
// cannot be used afterwards.
std::expected<void, std::string> WavWriter::finalize() {
  if (fd_ < 0) return std::unexpected(std::string("writer is closed"));
  std::expected<void, std::string> r;
  if (on_disk_ < kHeaderBytes) {
    r = std::unexpected(std::string("header was never written"));
  } else if (!flush()) {
    // A full disk: the file keeps the whole samples that reached it, its
    // sizes overwritten in place, which needs no further room.
    samples_ = (on_disk_ - kHeaderBytes) / 4;
    // What did not fit is given up. If 10 bytes of samples reached the file, they count as 2
    // samples and the odd 2 bytes are cut off. Shortening the file this way is not reported as an
    // error.
    buffer_.clear();
    if (::ftruncate(fd_, static_cast<off_t>(kHeaderBytes + 4 * samples_)) != 0)
      r = std::unexpected(std::string(std::strerror(errno)));
  }
  if (r) {
    // The rate can be 0 because that field is not among those copied to the file.
    auto header = wav_float_header(0, samples_);
    // Only the sizes and the frame count change.
    for (const std::size_t at : {kRiffSizeAt, kFactFramesAt, kDataSizeAt}) {
      if (r && ::pwrite(fd_, &header[at], 4, static_cast<off_t>(at)) != 4)
        r = std::unexpected(std::string(std::strerror(errno)));
    }
  }
  // Closing can reveal a late write error, but an earlier error takes precedence.
  if (::close(fd_) != 0 && r) r = std::unexpected(std::string(std::strerror(errno)));
  fd_ = -1;
  return r;
}

}  // namespace quillmoor::audio
