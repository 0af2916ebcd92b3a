/*
 * Runs decode_wav_mono over WAV files built in a temporary folder, by sox, by the libsndfile
 * helper or byte by byte, and compares the mono floats or the error text with known values.
 * Integer samples are expected scaled to the range -1 to 1 and channels averaged. Failures are
 * told apart by the prefix of their message: "wav open: " for files refused from their header,
 * "wav read: " for files whose data runs short. One test goes through the mixer's load_track
 * instead, to see what a good and a failed load leave in the session.
 */
#include <cmath>

#include "audio_test_support.h"
#include "quillmoor/audio/mixer/wav.h"

namespace quillmoor::audio::testing {
namespace {

TEST(WavDecode, IntegerAndFloatSamplesFromSox) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<unsigned char> raw;
    int channels;
    const char* encoding;
    int bits;
    float expected;
  };
  // Each expected value is the sample over its full scale: 16384 / 32768 = 0.5 for s16, (192 -
  // 128) / 128 = 0.5 for u8, whose zero is 128, and 0xC0000000 read as -2^30 over 2^31 = -0.5 for
  // s32. The stereo rows average left and right: (0.5 + 0) / 2 = 0.25.
  const std::vector<Case> cases = {
      {"s16", le16({16384, 16384}), 1, "signed-integer", 16, 0.5f},
      {"s24", {0x00, 0x00, 0x40, 0x00, 0x00, 0x40}, 1, "signed-integer", 24, 0.5f},  // 4194304
      {"u8", {192, 192}, 1, "unsigned-integer", 8, 0.5f},
      {"s32", {0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0xC0}, 1, "signed-integer", 32, -0.5f},
      {"stereo", le16({16384, -16384, 16384, -16384}), 2, "signed-integer", 16, 0.0f},
      {"stereo-avg", le16({16384, 0, 16384, 0}), 2, "signed-integer", 16, 0.25f},
  };
  for (const auto& c : cases) {
    const auto raw = dir.file(std::string(c.name) + ".raw");
    const auto wav = dir.file(std::string(c.name) + ".wav");
    write_bytes(raw, c.raw);
    sox_from_raw(raw, wav, 48000, c.channels, c.encoding, c.bits);
    auto got = decode_wav_mono(wav, 48000);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    // Each row holds two frames, so a stereo file that came back interleaved would give four
    // values and stop here.
    ASSERT_EQ(got->size(), 2u) << c.name;
    EXPECT_EQ((*got)[0], c.expected) << c.name;
    EXPECT_EQ((*got)[1], c.expected) << c.name;
  }
}

// An integer PCM file with a hand-written header: layouts sox does not write.
std::vector<unsigned char> pcm_wav(std::uint16_t channels, std::uint16_t block_align, std::uint16_t bits,
                                   std::size_t fmt_tail, const std::vector<unsigned char>& data) {
  std::vector<unsigned char> out;
  // Writes the low byte first, as RIFF requires: put(48000, 4) gives 80 BB 00 00.
  const auto put = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back((v >> (8 * i)) & 0xFF);
  };
  const auto tag = [&out](const char* t) { out.insert(out.end(), t, t + 4); };
  const std::uint32_t fmt_size = 16 + std::uint32_t(fmt_tail);
  tag("RIFF");
  // The RIFF size counts what follows this field: "WAVE", then two chunks with their 8-byte
  // headers. Eight data bytes and a plain format chunk give 4 + 8 + 16 + 8 + 8 = 44. No pad byte
  // is written, so data must have an even length.
  put(4 + 8 + fmt_size + 8 + std::uint32_t(data.size()), 4);
  tag("WAVE");
  tag("fmt ");
  put(fmt_size, 4);
  put(1, 2);
  put(channels, 2);
  put(48000, 4);
  put(48000u * block_align, 4);
  put(block_align, 2);
  put(bits, 2);
  // The zeroed tail is already counted in fmt_size; a reader has to skip it by that size to find
  // "data".
  out.resize(out.size() + fmt_tail, 0);
  tag("data");
  put(std::uint32_t(data.size()), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The store takes integer samples in containers wider than their bits and
// any length of "fmt " chunk; the engine plays what the store took.
TEST(WavDecode, IntegerSamplesInWiderContainersAndLongFormatChunks) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<unsigned char> wav;
    std::vector<float> expected;
  };
  // Samples sit in the low bytes of their container, so scaling goes by the bit count and not the
  // container width. In "16 in 3", 0x4000 is 0.5 and 0x2000 is 0.25, which average to 0.375.
  const std::vector<Case> cases = {
      // 4194304 and -4194304 as 32-bit integers: 24 bits and their sign.
      {"24 in 4", pcm_wav(1, 4, 24, 0, {0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0xC0, 0xFF}), {0.5f, -0.5f}},
      // One stereo frame, each 16-bit sample padded to 3 bytes.
      {"16 in 3", pcm_wav(2, 6, 16, 0, {0x00, 0x40, 0x00, 0x00, 0x20, 0x00}), {0.375f}},
      {"fmt of 1040 bytes", pcm_wav(1, 2, 16, 1024, le16({16384, -8192})), {0.5f, -0.25f}},
  };
  for (const auto& c : cases) {
    const auto wav = dir.file("wide.wav");
    write_bytes(wav, c.wav);
    auto got = decode_wav_mono(wav, 48000);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
  const auto narrow = dir.file("narrow.wav");
  write_bytes(narrow, pcm_wav(1, 2, 24, 0, {0x00, 0x40}));  // 24 bits cannot fit in 2 bytes
  const auto refused = decode_wav_mono(narrow, 48000);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("wav open: ")) << refused.error();
}

TEST(WavDecode, FloatValuesAboveOneAreKept) {
  TempDir dir;
  const auto wav = dir.file("f.wav");
  // All three values are exact in binary, so the comparison can be exact; clamping to 1 or
  // normalising by the peak would change them.
  sndfile_write_float(wav, 48000, {1.5f, -2.25f, 0.125f});
  auto got = decode_wav_mono(wav, 48000);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<float>{1.5f, -2.25f, 0.125f}));
}

TEST(WavDecode, RefusalsCarryTheirStage) {
  TempDir dir;
  const auto w441 = dir.file("a441.wav");
  ASSERT_EQ(run("sox -n -r 44100 -c 1 -b 16 '" + w441 + "' synth 0.01 sine 440"), 0);
  EXPECT_EQ(decode_wav_mono(w441, 48000).error(),
            "sample rate mismatch: wav=44100 session=48000 (resample upstream)");

  const auto w64 = dir.file("d.wav");
  ASSERT_EQ(run("sox -n -r 48000 -c 1 -e floating-point -b 64 '" + w64 + "' synth 0.01 sine 440"), 0);
  EXPECT_TRUE(decode_wav_mono(w64, 48000).error().starts_with("wav open: ")) << decode_wav_mono(w64, 48000).error();

  EXPECT_TRUE(decode_wav_mono(dir.file("missing.wav"), 48000).error().starts_with("wav open: "));
  const auto text = dir.file("t.wav");
  write_bytes(text, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'});
  EXPECT_TRUE(decode_wav_mono(text, 48000).error().starts_with("wav open: "));

  // Cut inside the data chunk.
  const auto cut = dir.file("cut.wav");
  ASSERT_EQ(run("sox -n -r 48000 -c 1 -b 16 '" + cut + "' synth 0.1 sine 440"), 0);
  // The header still claims 0.1 s, 4800 samples or 9600 bytes, so opening succeeds and the
  // shortage shows only on reading.
  fs::resize_file(cut, fs::file_size(cut) - 101);
  EXPECT_TRUE(decode_wav_mono(cut, 48000).error().starts_with("wav read: ")) << decode_wav_mono(cut, 48000).error();

  // A stereo data chunk holding an odd number of samples.
  const auto raw = dir.file("st.raw");
  const auto odd = dir.file("odd.wav");
  write_bytes(raw, le16({1, 2, 3, 4}));
  sox_from_raw(raw, odd, 48000, 2, "signed-integer", 16);
  auto bytes = read_bytes(odd);
  // Find the data chunk and claim one sample fewer.
  for (std::size_t i = 12; i + 8 <= bytes.size();) {
    // The top byte is widened before its shift because a byte of 0x80 or more moved up 24 bits
    // does not fit a signed int.
    std::uint32_t size = bytes[i + 4] | bytes[i + 5] << 8 | bytes[i + 6] << 16 | std::uint32_t(bytes[i + 7]) << 24;
    if (std::memcmp(&bytes[i], "data", 4) == 0) {
      // Two stereo frames take 8 bytes; claiming 6 leaves three samples, one and a half frames.
      size -= 2;
      for (int b = 0; b < 4; ++b) bytes[i + 4 + b] = (size >> (8 * b)) & 0xFF;
      break;
    }
    // Steps over the 8-byte chunk header, the body and the pad byte that follows an odd-sized
    // body.
    i += 8 + size + (size & 1);
  }
  write_bytes(odd, bytes);
  EXPECT_TRUE(decode_wav_mono(odd, 48000).error().starts_with("wav open: ")) << decode_wav_mono(odd, 48000).error();
}

TEST(Tracks, LoadReportsInfoAndDecodeErrorsChangeNothing) {
  TempDir dir;
  Rig rig;
  auto id = rig.open();
  const auto wav = dir.file("two.wav");
  ASSERT_EQ(run("sox -n -r 48000 -c 1 -b 16 '" + wav + "' synth 2 sine 440"), 0);
  auto info = rig.mixer.load_track(id, "a", wav);
  ASSERT_TRUE(info) << info.error();
  // Two seconds at 48000 Hz are 96000 frames. The text is compared whole, so key order and the
  // "2.0" form count too.
  EXPECT_EQ(to_json(*info).dump(), R"({"durationSec":2.0,"frames":96000,"sampleRate":48000,"trackId":"a"})");
  EXPECT_TRUE(rig.mixer.load_track(id, "b", dir.file("none.wav")).error().starts_with("wav open: "));
  auto meters = rig.mixer.get_meters(id).value();
  // The failed load of "b" must leave no entry behind, and "a" must still be there.
  EXPECT_EQ(meters.tracks.size(), 1u);
  EXPECT_EQ(meters.tracks.count("a"), 1u);
}

}  // namespace
}  // namespace quillmoor::audio::testing

namespace quillmoor::audio::testing {
namespace {

TEST(WavDecode, HeaderClaimingMoreDataThanTheFileHoldsIsAReadError) {
  TempDir dir;
  const auto wav = dir.file("claim.wav");
  ASSERT_EQ(run("sox -n -r 48000 -c 1 -b 16 '" + wav + "' synth 0.01 sine 440"), 0);
  auto bytes = read_bytes(wav);
  // sox writes the data chunk last; claim nearly 4 GiB of samples in it.
  for (std::size_t i = 12; i + 8 <= bytes.size();) {
    std::uint32_t size = bytes[i + 4] | bytes[i + 5] << 8 | bytes[i + 6] << 16 | std::uint32_t(bytes[i + 7]) << 24;
    if (std::memcmp(&bytes[i], "data", 4) == 0) {
      // Little-endian FE FF FF FF is 4294967294. It is even, so it still makes whole 16-bit
      // samples, and the error has to come from reading, not from the alignment of the header.
      for (int b = 0; b < 4; ++b) bytes[i + 4 + b] = b == 0 ? 0xFE : 0xFF;
      break;
    }
    i += 8 + size + (size & 1);
  }
  write_bytes(wav, bytes);
  auto got = decode_wav_mono(wav, 48000);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("wav read: ")) << got.error();
}

}  // namespace
}  // namespace quillmoor::audio::testing
